#!/usr/bin/env bash
# Builds the whole test suite with a sanitizer and runs it.
#   scripts/sanitize.sh address [STEP]   AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/sanitize.sh thread [STEP]    ThreadSanitizer
# STEP is all (the default), or one of configure, build and test, so that a
# caller can build both sanitizer trees side by side and run their tests
# alone. The build is of the programs the tests run (no benchmarks), with
# line tables only (-g1: enough for every report's file:line stacks).
# The build lives in build-asan / build-tsan (SANITIZE_BUILD_DIR). Every
# program of the run, the engine processes the end-to-end tests start
# included, writes its findings to a report file under the build dir; the run
# is clean when every test passed and no report was written. Findings inside
# third-party libraries are suppressed by scripts/sanitizers/*.supp, one line
# each with its reason. Expects the sound set-up of scripts/test.sh (a sound
# card or the private PulseAudio daemon) to be in place already.
# Environment: CMAKE_LAUNCHER_ARGS (extra cmake arguments, e.g. the compile
# launchers), VELMORA_LINK_FLAGS (extra link flags, e.g. -fuse-ld=gold),
# CTEST_JOBS.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:?address or thread}
step=${2:-all}
case "$step" in all|configure|build|test) ;; *) echo "usage: $0 address|thread [all|configure|build|test]" >&2; exit 2 ;; esac
case "$kind" in
  address)
    dir=${SANITIZE_BUILD_DIR:-build-asan}
    flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    exclude='^$'
    ;;
  thread)
    dir=${SANITIZE_BUILD_DIR:-build-tsan}
    flags="-fsanitize=thread -fno-omit-frame-pointer"
    # These two time sound against the clock to within 60 ms and 30 ms: a
    # fade-in's level, and a scene's state switches (each state's enter
    # commands start its tracks before the stay begins). Under this
    # sanitizer's slowdown starting one track alone takes about 50-100 ms.
    # The load test holds the output to gaps of at most 5 ms with a busy loop
    # on every core; this sanitizer makes the audio thread's every atomic
    # several times dearer, which the 21 ms buffer cannot absorb. The
    # master-reverb tail is compared with its offline reference to 0.02 in
    # level and 10 ms in length; under this sanitizer about one run in three
    # comes out 25 % quieter with its tail 50 ms off (the ordinary and
    # ASan+UBSan legs hold it).
    exclude='^(PlayE2E\.FadeInRisesLinearly|ScenesE2E\.SceneStatesAlternateTheirTonesUntilStopped|PlayE2E\.AClickThroughAMasterReverbRingsOutThenLeavesTheList|Priorities/DropoutsUnderLoad\..*)$'
    ;;
  *) echo "usage: $0 address|thread" >&2; exit 2 ;;
esac
root=$(pwd)
if [ "$step" = all ] || [ "$step" = configure ]; then
  # shellcheck disable=SC2086
  cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" -DVELMORA_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags ${VELMORA_LINK_FLAGS:-}" ${CMAKE_LAUNCHER_ARGS:-} >/dev/null
fi
if [ "$step" = all ] || [ "$step" = build ]; then
  cmake --build "$dir" -j"$(nproc)"
fi
[ "$step" = all ] || [ "$step" = test ] || exit 0

reports="$root/$dir/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
supp="$root/scripts/sanitizers"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:second_deadlock_stack=1:suppressions=$supp/tsan.supp:report_signal_unsafe=0"
jobs=${CTEST_JOBS:-$(( $(nproc) > 8 ? 8 : $(nproc) ))}
status=0
run_ctest() {
  ctest --test-dir "$dir" --output-on-failure --timeout 900 -E "$exclude" "$@"
}
# Under either sanitizer an engine, its test's analysis and the sound server
# together need about a core in real time (the ASan+UBSan tree is a debug
# build). Beside CPU-bound tests, or eight at once on eight loaded cores,
# loops, utterances, echo schedules and reverb tails came out torn by gaps
# of 10-400 ms, each passing when run alone; the ordinary leg holds every
# test's sound to its measure at full parallelism. So the end-to-end tests
# run after the rest, on three quarters of the jobs, and one that still
# fails is run again alone; a failure then fails the leg. Every run writes
# its findings to the same report folder.
run_ctest -j"$jobs" --repeat until-pass:3 -LE '^e2e$' || status=$?
if ! run_ctest -j"$(( jobs * 3 / 4 > 0 ? jobs * 3 / 4 : 1 ))" --repeat until-pass:2 -L '^e2e$'; then
  echo "sanitize ($kind): the end-to-end tests that failed, again one at a time:"
  run_ctest --rerun-failed -j1 --repeat until-pass:2 || status=$?
fi
found=$(find "$reports" -type f | wc -l)
if [ "$found" -gt 0 ]; then
  echo "sanitize ($kind): $found report file(s) in $reports:" >&2
  for f in $(find "$reports" -type f | head -5); do
    echo "== $f" >&2
    head -60 "$f" >&2
  done
  status=1
fi
[ "$status" -eq 0 ] && echo "sanitize ($kind): clean"
exit $status
