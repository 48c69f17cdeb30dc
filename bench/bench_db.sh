#!/usr/bin/env bash
# Times velmora_db finding the key on the last line of a generated key file
# of LINES lines (default 1,000,000), next to `grep -m1 -F` on the same file:
# the CPU time (user + system, every thread) and the wall time, both as the
# process may run (all its processors) and pinned to one processor with
# `taskset`, with the ratios to grep's.
#
#   bench/bench_db.sh [path/to/velmora_db] [lines]
#
# The binary defaults to $VELMORA_DB_BIN, then build/velmora_db. The two
# tools run in turn, RUNS times each (default 9) after one warm-up run; the
# medians are reported. CPU picks the processor for the pinned runs (default:
# the last one the script may run on).
set -euo pipefail

BIN=${1:-${VELMORA_DB_BIN:-build/velmora_db}}
LINES=${2:-1000000}
RUNS=${RUNS:-9}
[ -x "$BIN" ] || { echo "velmora_db not found at '$BIN'" >&2; exit 1; }

work=$(mktemp -d /tmp/velmora-bench-db.XXXXXX)
trap 'rm -rf "$work"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
file=$work/keys.txt

# Keys mix plain words with bracket terms of every mark; only the last line
# holds the key searched for.
awk -v n="$LINES" 'BEGIN {
  for (i = 0; i < n; i++) {
    m = i % 4
    if (m == 0)      printf "{key%07d item} = {value %d}\n", i, i
    else if (m == 1) printf "{key%07d [?tag%07d] thing} = {value %d}\n", i, i, i
    else if (m == 2) printf "(key%07d [big box%07d!]) = (value %d)\n", i, i, i
    else             printf "{[!key%07d] other} = { value %d }\n", i, i
  }
}' >"$file"
key=$(printf 'key%07d' $((LINES - 1)))
expected=$(tail -n 1 "$file" | sed -E 's/.*= *[{(] *(.*[^ ]) *[})].*/\1/')

# One run of a command: "wall_ms cpu_ms" (cpu: user + system of the process
# and its threads, as the kernel counted them for the finished process).
run_once() {
  local TIMEFORMAT='%3R %3U %3S'
  { time "$@" >/dev/null 2>/dev/null; } 2>"$work/time.txt"
  awk '{ printf "%.1f %.1f\n", $1 * 1000, ($2 + $3) * 1000 }' "$work/time.txt"
}
# Medians of "wall cpu" over RUNS runs of two commands taken in turn:
# prints "a_wall a_cpu b_wall b_cpu".
measure_pair() {
  local prefix=$1
  shift
  local a=() b=() sep
  for sep in "$@"; do [ "$sep" = "--" ] && break; a+=("$sep"); done
  b=("${@:$((${#a[@]} + 2))}")
  local aw=() ac=() bw=() bc=() w c
  $prefix "${a[@]}" >/dev/null
  $prefix "${b[@]}" >/dev/null
  for _ in $(seq "$RUNS"); do
    read -r w c < <(run_once $prefix "${a[@]}")
    aw+=("$w") ac+=("$c")
    read -r w c < <(run_once $prefix "${b[@]}")
    bw+=("$w") bc+=("$c")
  done
  echo "$(median "${aw[@]}") $(median "${ac[@]}") $(median "${bw[@]}") $(median "${bc[@]}")"
}
median() {
  printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { printf "%.2f", a[int((NR + 1) / 2)] }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'; }

got=$("$BIN" "$key" "$file")
[ "$got" = "$expected" ] || { echo "velmora_db printed '$got', expected '$expected'" >&2; exit 1; }
grep -m1 -F "$key" "$file" >/dev/null || { echo "grep did not find the key" >&2; exit 1; }

allowed=$(taskset -pc $$ | sed 's/.*: //')
cpu=${CPU:-$(echo "$allowed" | tr ',' '\n' | tail -n 1 | sed 's/.*-//')}
bytes=$(stat -c %s "$file")
read -r dw dc gw gc < <(measure_pair "" "$BIN" "$key" "$file" -- grep -m1 -F "$key" "$file")
read -r pw pc qw qc < <(measure_pair "taskset -c $cpu" "$BIN" "$key" "$file" -- grep -m1 -F "$key" "$file")

echo "key file: $LINES lines, $bytes bytes; key on the last line; medians of $RUNS runs, the tools in turn"
printf '%-34s %12s %12s %8s\n' "" "velmora_db" "grep -m1 -F" "ratio"
printf '%-34s %9s ms %9s ms %7sx\n' "wall, processors $allowed" "$dw" "$gw" "$(ratio "$dw" "$gw")"
printf '%-34s %9s ms %9s ms %7sx\n' "cpu, processors $allowed" "$dc" "$gc" "$(ratio "$dc" "$gc")"
printf '%-34s %9s ms %9s ms %7sx\n' "wall, one processor ($cpu)" "$pw" "$qw" "$(ratio "$pw" "$qw")"
printf '%-34s %9s ms %9s ms %7sx\n' "cpu, one processor ($cpu)" "$pc" "$qc" "$(ratio "$pc" "$qc")"
echo "(target: at most 2x grep on one processor, in CPU and wall time)"
