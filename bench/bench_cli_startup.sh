#!/usr/bin/env bash
# Times whole runs of the client binary: `velmora_cli --help` and a `play`
# line with 12 options (which fails to connect when no engine runs; the
# figure is the start-up, parse and request build). Uses hyperfine when it is
# installed, else a plain loop.
#   bench/bench_cli_startup.sh [path/to/velmora_cli] [runs]
set -euo pipefail
CLI=${1:-build/velmora_cli}
RUNS=${2:-200}
PLAY=("$CLI" --socket /nonexistent/velmora.sock play door door.wav 0.8 0.5 -0.25 2 10 0,1 0.5 1 3 yes --replace --stream)
if command -v hyperfine >/dev/null 2>&1; then
  hyperfine -N --warmup 20 --runs "$RUNS" -i "$CLI --help" "${PLAY[*]}"
  exit 0
fi
time_runs() {
  local label=$1; shift
  local start end
  start=$(date +%s%N)
  for ((i = 0; i < RUNS; i++)); do "$@" >/dev/null 2>&1 || true; done
  end=$(date +%s%N)
  awk -v l="$label" -v ns=$((end - start)) -v n="$RUNS" 'BEGIN { printf "%-30s %.3f ms per run (%d runs)\n", l, ns / n / 1e6, n }'
}
time_runs "baseline: /bin/true" /bin/true
time_runs "velmora_cli --help" "$CLI" --help
time_runs "velmora_cli play (12 options)" "${PLAY[@]}"
