#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (with a private
# PulseAudio null sink when the machine has no sound card).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
. scripts/pulse.sh
velmora_pulse_start
trap velmora_pulse_stop EXIT
status=0
ctest --test-dir "$BUILD_DIR" --output-on-failure --repeat until-pass:2 -j"$(( $(nproc) > 8 ? 8 : $(nproc) ))" || status=$?
# Fuzz the file parsers for a minute each when clang and libFuzzer are here.
if command -v clang++-14 >/dev/null 2>&1 && ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  FUZZ_BUILD_DIR="$BUILD_DIR-fuzz" bash scripts/fuzz.sh 60 || status=$?
fi
exit $status
