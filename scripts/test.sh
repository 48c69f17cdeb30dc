#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (with a private
# PulseAudio null sink when the machine has no sound card).
#
#   scripts/test.sh          the ordinary suite: a few minutes
#   scripts/test.sh --full   the ordinary suite, then the ASan+UBSan and TSan
#                            builds of the whole suite, the fuzz targets for
#                            60 s each (in parallel up to the core count) and
#                            the 3-minute soak; prints each leg's time. The
#                            five builds (ordinary, two sanitizer trees,
#                            scripts/run.sh's release tree, the fuzz
#                            targets) run side by side under one make
#                            job limit (the core count); every test leg then
#                            runs alone, since the sound tests record the
#                            shared monitor, but for the fuzzing and the soak,
#                            which records nothing and runs beside it.
# Environment: BUILD_DIR (build), CMAKE_LAUNCHER_ARGS (extra cmake arguments
# for every build, e.g. compiler launchers), VELMORA_LINK_FLAGS (link flags
# of every build; -fuse-ld=gold in a full run unless set), FUZZ_SECONDS (60),
# SOAK_MINUTES (3), RELEASE_BUILD_DIR (build-release), CI (true: warnings are
# errors in the ordinary tree, as in a full run).
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    *) echo "usage: $0 [--full]" >&2; exit 2 ;;
  esac
done
run_t0=$(date +%s)
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
# A full run links with binutils' gold, about 2.5 times as fast as ld.bfd on
# the test programs. (-DVELMORA_PCH=ON in CMAKE_LAUNCHER_ARGS precompiles the
# third-party headers; it is not the default here: measured on a loaded
# machine it sped up the files that include asio but not the whole library.)
if [ $full -eq 1 ]; then
  export VELMORA_LINK_FLAGS=${VELMORA_LINK_FLAGS--fuse-ld=gold}
fi
# CI (CI=true) and a full run build the ordinary and the release tree with
# warnings as errors; a plain run keeps them warnings, so a newer compiler's
# new warnings do not stop a developer.
werror=OFF
if [ $full -eq 1 ] || [ "${CI:-}" = true ]; then werror=ON; fi
# -O2 with line tables only (-g1): every backtrace keeps its file:line, and
# the tree compiles in about a third less time than with full debug
# information.
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
  -DVELMORA_WERROR=$werror -DCMAKE_EXE_LINKER_FLAGS="${VELMORA_LINK_FLAGS:-}" ${CMAKE_LAUNCHER_ARGS:-} >/dev/null
. scripts/pulse.sh
. scripts/cleanup.sh
# At every exit, also an interrupted one: the legs still running in the
# background (with everything they started), then the sound daemon.
bg_legs=()
end_run() {
  set +e
  velmora_stop_tree "${bg_legs[@]}"
  velmora_pulse_stop
}
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
velmora_pulse_start

status=0
legs=()
# Runs one leg, timing it; a failed leg fails the run but the others still run.
leg() {
  local name=$1 t0 rc=0
  shift
  echo "=== $name"
  t0=$(date +%s)
  "$@" || rc=$?
  leg_done "$name" $(( $(date +%s) - t0 )) $rc
}
# Records a finished leg: its name, seconds and exit status.
leg_done() {
  legs+=("$(printf '%-28s %5d s  %s' "$1" "$2" "$([ "$3" -eq 0 ] && echo ok || echo FAILED)")")
  [ "$3" -eq 0 ] || status=1
}
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))

# libFuzzer comes with clang-14's runtime.
have_fuzz=0
if command -v clang++-14 >/dev/null 2>&1 && ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  have_fuzz=1
fi
export FUZZ_BUILD_DIR="$BUILD_DIR-fuzz"

# The builds at once, sharing one job limit through make's jobserver (each
# tree's own make, and the fuzz targets' generated one, take their jobs from
# it), so one tree's serial tail (the last big files, the links) overlaps the
# others' work.
side_by_side_builds() {
  local mk="$BUILD_DIR/ci-builds.mk" d dirs=("$BUILD_DIR" build-asan build-tsan "$RELEASE_DIR") all
  for d in "${dirs[@]}"; do
    if [ ! -f "$d/Makefile" ]; then
      for d in "${dirs[@]}"; do cmake --build "$d" -j"$(nproc)" || return 1; done
      [ $have_fuzz -eq 0 ] || bash scripts/fuzz.sh --build
      return
    fi
  done
  all="${dirs[*]}"
  [ $have_fuzz -eq 0 ] || all+=" fuzz-targets"
  {
    echo "all: $all"
    for d in "${dirs[@]}"; do printf '%s:\n\t+@$(MAKE) --no-print-directory -C %s all\n' "$d" "$d"; done
    printf 'fuzz-targets:\n\t+@bash scripts/fuzz.sh --build\n'
    echo ".PHONY: $all"
  } >"$mk"
  make -f "$mk" -j"$(nproc)"
}

# Two legs at once, each timed on its own; their output follows when both
# are done. Arguments: name1 command1... -- name2 command2...
two_legs() {
  local a=() b=() seen=0 x i name rc t
  for x in "$@"; do
    if [ "$x" = -- ] && [ $seen -eq 0 ]; then seen=1; elif [ $seen -eq 0 ]; then a+=("$x"); else b+=("$x"); fi
  done
  local out="$BUILD_DIR/legs"
  mkdir -p "$out"
  local pids=()
  for i in 0 1; do
    if [ $i -eq 0 ]; then set -- "${a[@]}"; else set -- "${b[@]}"; fi
    (
      t0=$(date +%s)
      rc=0
      "${@:2}" >"$out/$i.log" 2>&1 || rc=$?
      echo "$rc $(( $(date +%s) - t0 ))" >"$out/$i.rc"
    ) &
    pids+=($!)
    bg_legs+=($!)
  done
  # These two only: the sound set-up's input tone runs in the background too.
  wait "${pids[@]}"
  bg_legs=()
  for i in 0 1; do
    if [ $i -eq 0 ]; then name=${a[0]}; else name=${b[0]}; fi
    echo "=== $name"
    cat "$out/$i.log"
    read -r rc t <"$out/$i.rc"
    leg_done "$name" "$t" "$rc"
  done
}

# The release tree of scripts/run.sh (same folder and flags), built in a full
# run only to hold it to no warnings.
RELEASE_DIR=${RELEASE_BUILD_DIR:-build-release}
if [ $full -eq 1 ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$RELEASE_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" \
    -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_WERROR=ON \
    -DCMAKE_EXE_LINKER_FLAGS="${VELMORA_LINK_FLAGS:-}" ${CMAKE_LAUNCHER_ARGS:-} >/dev/null
  bash scripts/sanitize.sh address configure
  bash scripts/sanitize.sh thread configure
  leg "builds (side by side)" side_by_side_builds
else
  leg "build" cmake --build "$BUILD_DIR" -j"$(nproc)"
fi
leg "tests" ctest --test-dir "$BUILD_DIR" --output-on-failure --repeat until-pass:2 -j"$jobs"

if [ $full -eq 1 ]; then
  leg "asan+ubsan tests" bash scripts/sanitize.sh address test
  leg "tsan tests" bash scripts/sanitize.sh thread test
  soak=("soak (${SOAK_MINUTES:-3} min)" "$BUILD_DIR/bench/bench_soak" --minutes "${SOAK_MINUTES:-3}" --check)
  if [ $have_fuzz -eq 1 ]; then
    two_legs "fuzz (${FUZZ_SECONDS:-60} s each)" bash scripts/fuzz.sh --run "${FUZZ_SECONDS:-60}" -- "${soak[@]}"
  else
    echo "fuzz: clang-14 with libFuzzer is missing" >&2
    legs+=("fuzz                          -    missing clang-14")
    status=1
    leg "${soak[@]}"
  fi
fi

echo "=== legs"
printf '%s\n' "${legs[@]}"
printf '%-28s %5d s\n' "whole run" $(( $(date +%s) - run_t0 ))
exit $status
