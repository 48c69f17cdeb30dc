#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (with a private
# PulseAudio null sink when the machine has no sound card).
#
#   scripts/test.sh          the ordinary suite: a few minutes
#   scripts/test.sh --full   the ordinary suite, then the ASan+UBSan and TSan
#                            builds of the whole suite, the fuzz targets for
#                            60 s each (in parallel up to the core count) and
#                            the 3-minute soak; prints each leg's time
# Environment: BUILD_DIR (build), CMAKE_LAUNCHER_ARGS (extra cmake arguments
# for every build, e.g. compiler launchers), FUZZ_SECONDS (60),
# SOAK_MINUTES (3).
set -euo pipefail
cd "$(dirname "$0")/.."
full=0
for arg in "$@"; do
  case "$arg" in
    --full) full=1 ;;
    *) echo "usage: $0 [--full]" >&2; exit 2 ;;
  esac
done
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
# shellcheck disable=SC2086
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_LAUNCHER_ARGS:-} >/dev/null
. scripts/pulse.sh
velmora_pulse_start
trap velmora_pulse_stop EXIT

status=0
legs=()
# Runs one leg, timing it; a failed leg fails the run but the others still run.
leg() {
  local name=$1 t0 rc=0
  shift
  echo "=== $name"
  t0=$(date +%s)
  "$@" || rc=$?
  legs+=("$(printf '%-28s %5d s  %s' "$name" $(( $(date +%s) - t0 )) "$([ $rc -eq 0 ] && echo ok || echo FAILED)")")
  [ $rc -eq 0 ] || status=1
}
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
leg "build" cmake --build "$BUILD_DIR" -j"$(nproc)"
leg "tests" ctest --test-dir "$BUILD_DIR" --output-on-failure --repeat until-pass:2 -j"$jobs"

if [ $full -eq 1 ]; then
  leg "asan+ubsan build and tests" bash scripts/sanitize.sh address
  leg "tsan build and tests" bash scripts/sanitize.sh thread
  if command -v clang++-14 >/dev/null 2>&1 && ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
    leg "fuzz (${FUZZ_SECONDS:-60} s each)" env FUZZ_BUILD_DIR="$BUILD_DIR-fuzz" bash scripts/fuzz.sh "${FUZZ_SECONDS:-60}"
  else
    echo "fuzz: clang-14 with libFuzzer is missing" >&2
    legs+=("fuzz                          -    missing clang-14")
    status=1
  fi
  leg "soak (${SOAK_MINUTES:-3} min)" "$BUILD_DIR/bench/bench_soak" --minutes "${SOAK_MINUTES:-3}" --check
fi

echo "=== legs"
printf '%s\n' "${legs[@]}"
exit $status
