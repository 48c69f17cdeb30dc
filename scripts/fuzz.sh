#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ with clang and libFuzzer (address and
# undefined-behaviour sanitizers) and runs each for the given number of
# seconds (default 60). Needs clang-14 and libclang-rt-14-dev.
#
# A target names the library sources it needs in a comment line
#   // fuzz-sources: src/engine/loading/bank.cpp src/engine/loading/vwav/*.cpp ...
# or in a "// Build: clang++-14 ... <sources>" comment (continued with '\').
# Targets that name neither are left to their own scripts.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_EACH=${1:-60}
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=${FUZZ_CXX:-clang++-14}
command -v "$CXX" >/dev/null || { echo "fuzz: $CXX not found" >&2; exit 1; }
mkdir -p "$OUT"

FLAGS=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
PKGS="libavformat libavcodec libswresample libavutil opus"
# shellcheck disable=SC2086
read -r -a PKG_CFLAGS <<<"$(pkg-config --cflags $PKGS)"
# shellcheck disable=SC2086
read -r -a PKG_LIBS <<<"$(pkg-config --libs $PKGS) -lcrypto -lpthread"

# The source globs a target declares.
target_sources() {
  local target=$1 line
  line=$(sed -n 's#^// fuzz-sources:##p' "$target" | head -1)
  if [ -z "$line" ]; then
    line=$(awk '/^\/\/ Build:/ {on=1} on {sub(/^\/\/ ?(Build:)?/, ""); printf "%s ", $0; if ($0 !~ /\\$/) exit}' "$target" |
      tr -d '\\' | tr ' ' '\n' | grep -E '\.cpp$' | grep -v "^$target\$" | tr '\n' ' ')
  fi
  echo "$line"
}

status=0
for target in fuzz/fuzz_*.cpp; do
  name=$(basename "$target" .cpp)
  globs=$(target_sources "$target")
  if [ -z "$globs" ]; then
    echo "fuzz: $name names no sources here; skipped"
    continue
  fi
  # shellcheck disable=SC2206
  srcs=($globs)
  echo "fuzz: building $name"
  if ! "$CXX" "${FLAGS[@]}" "${PKG_CFLAGS[@]}" "$target" "${srcs[@]}" -o "$OUT/$name" "${PKG_LIBS[@]}" \
      >"$OUT/$name.build.log" 2>&1; then
    echo "fuzz: $name did not build; see $OUT/$name.build.log" >&2
    tail -20 "$OUT/$name.build.log" >&2
    status=1
    continue
  fi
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
