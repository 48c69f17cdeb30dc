#!/usr/bin/env bash
# Installs what is missing, builds, and starts the engine on the default
# socket. Without a sound card it first starts a private PulseAudio null sink.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
# Optimised for speed, with debug information (the benchmark figures in the
# README come from this build); its own folder, so the test build keeps its
# flags.
BUILD_DIR=${BUILD_DIR:-build-release}
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O3 -g -DNDEBUG" \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target velmora_engine velmora_cli velmora_db
. scripts/pulse.sh
velmora_pulse_start
trap velmora_pulse_stop EXIT
"$BUILD_DIR/velmora_engine" "$@"
