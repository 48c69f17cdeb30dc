#!/usr/bin/env bash
# Builds the fuzz targets in fuzz/ with clang and libFuzzer (address and
# undefined-behaviour sanitizers) and runs each for the given number of
# seconds (default 60), up to JOBS targets at once (default: the core count).
# Needs clang-14 and libclang-rt-14-dev.
#
# A target names the library sources it needs in a comment line
#   // fuzz-sources: src/engine/loading/bank.cpp src/engine/loading/vwav/*.cpp ...
# Each source is compiled once and shared by every target that names it.
# The build is a generated makefile ($OUT/fuzz.mk, header dependencies
# tracked); run from a make recipe (`+` line) it takes its jobs from that
# make's job limit, so it can build beside other trees.
# Seeds come from fuzz/corpus/<target>/ (kept in the repository); what the
# fuzzer finds on top goes to $OUT/corpus-<target>/, and a crashing or hanging
# input to $OUT/<target>-crash-*. Keep such an input in fuzz/corpus/<target>/
# once its cause is fixed: the ordinary test suite runs every corpus file.
#   scripts/fuzz.sh [--build | --run] [seconds] [target ...]
# --build only builds, --run only runs what the build left (a target that
# did not build fails the run).
# Environment: FUZZ_BUILD_DIR (build-fuzz), FUZZ_CXX (clang++-14), JOBS,
# FUZZ_LAUNCHER.
set -euo pipefail
cd "$(dirname "$0")/.."
step=all
case "${1:-}" in
  --build) step=build; shift ;;
  --run) step=run; shift ;;
esac
SECONDS_EACH=${1:-60}
shift || true
OUT=${FUZZ_BUILD_DIR:-build-fuzz}
CXX=${FUZZ_CXX:-clang++-14}
JOBS=${JOBS:-$(nproc)}
# An optional compile launcher (ccache, a slot limiter), as CMake's
# CMAKE_CXX_COMPILER_LAUNCHER.
read -r -a LAUNCH <<<"${FUZZ_LAUNCHER:-}"
command -v "$CXX" >/dev/null || { echo "fuzz: $CXX not found" >&2; exit 1; }

# Line tables only (-g1): enough for the file:line stacks of every report.
FLAGS=(-std=c++20 -O1 -g1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -Isrc -DASIO_STANDALONE -DASIO_NO_DEPRECATED -DASIO_DISABLE_STD_ALIGNED_ALLOC -DASIO_HAS_CO_AWAIT -DASIO_HAS_STD_COROUTINE
  # The TOML parser is the system's shared library, as in the engine itself
  # (its header-only form checks internal assertions the library is built
  # without).
  -DTOML_HEADER_ONLY=0 -DTOML_SHARED_LIB=1)
PKGS="libavformat libavcodec libswresample libavutil opus soxr icu-uc re2"
# shellcheck disable=SC2086
read -r -a PKG_CFLAGS <<<"$(pkg-config --cflags $PKGS)"
# shellcheck disable=SC2086
read -r -a PKG_LIBS <<<"$(pkg-config --libs $PKGS) -ltomlplusplus -lcrypto -lpthread"

# The sources a target declares (globs expanded).
target_sources() {
  local line
  line=$(sed -n 's#^// fuzz-sources:##p' "$1" | head -1)
  # shellcheck disable=SC2086
  [ -n "$line" ] && ls $line
}

if [ $# -gt 0 ]; then
  targets=()
  for t in "$@"; do targets+=("fuzz/$t.cpp"); done
else
  targets=(fuzz/fuzz_*.cpp)
fi

# Runs "$@" in the background, at most JOBS at once; `drain` waits for the
# rest. A failed job sets status. A job still running when the script exits
# (a failure, an interrupt) is stopped with what it started.
. scripts/cleanup.sh
status=0
running=0
end_jobs() {
  set +e
  # shellcheck disable=SC2046
  velmora_stop_tree $(jobs -p)
}
trap end_jobs EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
limited() {
  "$@" &
  running=$((running + 1))
  if [ "$running" -ge "$JOBS" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
}
drain() {
  while [ "$running" -gt 0 ]; do
    wait -n || status=1
    running=$((running - 1))
  done
}

# Every named source is compiled once, then each target linked. The objects
# live in a folder named by the flags, so changed flags rebuild all.
OBJ="$OUT/obj-$(echo "$CXX ${FLAGS[*]} ${PKG_CFLAGS[*]}" | md5sum | cut -c1-8)"
obj_of() { echo "$OBJ/$(echo "$1" | tr '/' '_').o"; }
names=()
for target in "${targets[@]}"; do names+=("$(basename "$target" .cpp)"); done

if [ "$step" != run ]; then
  mkdir -p "$OBJ"
  mk="$OUT/fuzz.mk"
  all_sources=$(for t in "${targets[@]}"; do target_sources "$t"; done | sort -u)
  {
    echo ".DELETE_ON_ERROR:"
    echo "CXX_CMD := ${LAUNCH[*]} $CXX ${FLAGS[*]} ${PKG_CFLAGS[*]}"
    echo "LIBS := ${PKG_LIBS[*]}"
    printf 'all:'
    printf ' %s' "${names[@]/#/$OUT/}"
    echo
    for src in $all_sources; do
      printf '%s: %s\n\t@$(CXX_CMD) -MMD -MP -c $< -o $@\n' "$(obj_of "$src")" "$src"
    done
    for target in "${targets[@]}"; do
      name=$(basename "$target" .cpp)
      objs=()
      for src in $(target_sources "$target"); do objs+=("$(obj_of "$src")"); done
      if [ ${#objs[@]} -eq 0 ]; then
        echo "fuzz: $name names no sources" >&2
        continue
      fi
      printf '%s: %s %s\n\t@$(CXX_CMD) -fsanitize=fuzzer -MMD -MP -MF $@.d $< %s -o $@ $(LIBS)\n' \
        "$OUT/$name" "$target" "${objs[*]}" "${objs[*]}"
    done
    echo "-include $OBJ/*.d $OUT/*.d"
  } >"$mk"
  echo "fuzz: building ${#names[@]} targets from $(echo "$all_sources" | wc -w) sources"
  # Under a make that passed its job slots down, its limit holds.
  case " ${MAKEFLAGS:-} " in
    *jobserver*) make -k -f "$mk" || status=1 ;;
    *) make -k -f "$mk" -j"$JOBS" || status=1 ;;
  esac
  [ "$status" -eq 0 ] || echo "fuzz: a target did not build" >&2
  [ "$step" = build ] && exit $status
fi

built=()
for name in "${names[@]}"; do
  if [ -x "$OUT/$name" ]; then
    built+=("$name")
  else
    echo "fuzz: $name did not build" >&2
    status=1
  fi
done

run_one() {
  local name=$1 seconds=$2
  mkdir -p "$OUT/corpus-$name"
  local seeds=()
  [ -d "fuzz/corpus/$name" ] && seeds=("fuzz/corpus/$name")
  if "$OUT/$name" -max_total_time="$seconds" -timeout=10 -max_len=16384 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$OUT/$name-" "$OUT/corpus-$name" "${seeds[@]}" \
      >"$OUT/$name.log" 2>&1; then
    echo "fuzz: $name clean ($(grep -ao 'stat::number_of_executed_units: *[0-9]*' "$OUT/$name.log" | grep -o '[0-9]*$') runs)"
  else
    echo "fuzz: $name found a fault; see $OUT/$name.log" >&2
    tail -40 "$OUT/$name.log" >&2
    return 1
  fi
}
echo "fuzz: running ${#built[@]} targets for ${SECONDS_EACH}s each, $JOBS at once"
for name in "${built[@]}"; do limited run_one "$name" "$SECONDS_EACH"; done
drain
exit $status
