#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ with clang and libFuzzer (address and
# undefined-behaviour sanitizers) and runs each for the given number of
# seconds (default 60). Needs clang-14 and libclang-rt-14-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=${FUZZ_CXX:-clang++-14}
command -v "$CXX" >/dev/null || { echo "fuzz: $CXX not found" >&2; exit 1; }
mkdir -p "$OUT"

# The library sources the targets exercise.
LIB_SRCS=(src/engine/loading/bank.cpp src/engine/loading/decode.cpp src/engine/loading/ogg_reader.cpp
  src/vwav/metadata.cpp src/vwav/sha256.cpp src/vwav/vwav.cpp src/engine/command/json_reader.cpp
  src/engine/command/value_readers.cpp src/engine/command/float_text.cpp)
FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
PKG_CFLAGS=$(pkg-config --cflags libavformat libavcodec libswresample libavutil opus)
PKG_LIBS=$(pkg-config --libs libavformat libavcodec libswresample libavutil opus)

status=0
for target in fuzz/fuzz_*.cpp; do
  name=$(basename "$target" .cpp)
  echo "fuzz: building $name"
  # shellcheck disable=SC2086
  "$CXX" "${FLAGS[@]}" $PKG_CFLAGS "$target" "${LIB_SRCS[@]}" -o "$OUT/$name" $PKG_LIBS -lcrypto
  corpus="$OUT/corpus-$name"
  mkdir -p "$corpus"
  echo "fuzz: running $name for ${SECONDS_EACH}s"
  if ! "$OUT/$name" -max_total_time="$SECONDS_EACH" -max_len=8192 -rss_limit_mb=2048 -print_final_stats=0 \
      -artifact_prefix="$OUT/$name-" "$corpus" >"$OUT/$name.log" 2>&1; then
    echo "fuzz: $name found a fault; see $OUT/$name.log" >&2
    tail -40 "$OUT/$name.log" >&2
    status=1
  fi
done
exit $status
