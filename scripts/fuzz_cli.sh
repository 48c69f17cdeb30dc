#!/usr/bin/env bash
# Builds and runs the client's fuzz target (clang + libFuzzer, with address
# and undefined-behaviour checks) for a number of seconds.
#   scripts/fuzz_cli.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN=${1:-60}
OUT=${FUZZ_DIR:-/tmp/velmora_fuzz_cli}
mkdir -p "$OUT/corpus"
CXX=${CXX_FUZZ:-clang++-14}
SRCS=$(ls src/bin/velmora_cli/*.cpp | grep -v -e '/main\.cpp$' -e '/run\.cpp$' -e '/connection\.cpp$' \
  -e '/fail_log\.cpp$' -e '/session_mode\.cpp$' -e '/log_export\.cpp$')
SRCS="$SRCS src/base/text.cpp"
"$CXX" -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -Isrc fuzz/fuzz_session_line_cli.cpp $SRCS \
  -o "$OUT/fuzz_session_line_cli"
for seed in 'play a f.wav 0.5 -1 --stream' "speak ch 'hello world' --rate -2" 'loops [a:f:0.5,1][b:g]' \
  'send play name=a volume=0.5' 'render o.wav [{"file":"a"}]' 'scene start intro --file x.json' \
  'multi [{"name":"a-r","file":"f"}]' 'tie a b -40 -30 1 yes resume' 'rapid b p 0.1 --parents a,b'; do
  printf '%s' "$seed" > "$OUT/corpus/$(printf '%s' "$seed" | md5sum | cut -c1-12)"
done
"$OUT/fuzz_session_line_cli" -max_total_time="$SECONDS_TO_RUN" -max_len=512 "$OUT/corpus"
