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
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF -DVELMORA_WERROR="${VELMORA_WERROR:-OFF}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)" --target velmora_engine velmora_cli velmora_db
. scripts/pulse.sh
. scripts/cleanup.sh
# The engine runs in the background so that an interrupt or a TERM sent to
# this script reaches the traps at once; they stop the engine, then the
# sound daemon.
engine_pid=""
end_run() {
  set +e
  velmora_stop_pid "$engine_pid"
  velmora_pulse_stop
}
trap end_run EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
velmora_pulse_start
"$BUILD_DIR/velmora_engine" "$@" &
engine_pid=$!
status=0
wait "$engine_pid" || status=$?
engine_pid=""
exit $status
