#!/usr/bin/env bash
# Sourced by the run and test scripts. On a machine without a usable sound
# card it starts a private PulseAudio daemon with a null sink "out" (record
# what was played from "out.monitor") and a steady 440 Hz sine (amplitude
# 0.5) as the default input, and points ALSA's default device at it.
# velmora_pulse_stop ends the daemon and the input's generator by their pids
# and removes the daemon's runtime folder; it never fails, so it can run in
# any exit trap.
#
# The input is a second null sink "mic" fed by a generator (sox into pacat)
# with its monitor "mic.monitor" as the default source: unlike the server's
# sine-source module, which hands its samples over in blocks of about two
# seconds, a monitor delivers them as they are played.

velmora_have_sound_card() {
  # A real card shows as hw:/plughw:/sysdefault: entries with a card name.
  command -v aplay >/dev/null 2>&1 || return 1
  aplay -L 2>/dev/null | grep -Eq '^(hw|plughw|sysdefault):CARD='
}

velmora_pulse_start() {
  VELMORA_PULSE_PID=""
  VELMORA_PULSE_DIR=""
  if [ "${VELMORA_FORCE_PULSE:-0}" != "1" ] && velmora_have_sound_card; then
    return 0
  fi
  export XDG_RUNTIME_DIR
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/velmora-pulse.XXXXXX)
  # The runtime folder (socket, pid file, log, ALSA file) goes with the
  # daemon in velmora_pulse_stop.
  VELMORA_PULSE_DIR=$XDG_RUNTIME_DIR
  chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    --use-pid-file=yes --log-target=file:"$XDG_RUNTIME_DIR/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=out" \
    --load="module-null-sink sink_name=mic" \
    >/dev/null 2>&1 || {
    echo "Error: could not start the private PulseAudio daemon" >&2
    rm -rf "$VELMORA_PULSE_DIR"
    VELMORA_PULSE_DIR=""
    return 1
  }
  local i
  for i in $(seq 1 100); do
    [ -s "$XDG_RUNTIME_DIR/pulse/pid" ] && pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  VELMORA_PULSE_PID=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)
  pactl set-default-sink out >/dev/null 2>&1 || true
  pactl set-default-source mic.monitor >/dev/null 2>&1 || true
  velmora_input_start
  # ALSA's default device reaches the daemon through the pulse plugin.
  export ALSA_CONFIG_PATH="$XDG_RUNTIME_DIR/asound.conf"
  cat > "$ALSA_CONFIG_PATH" <<CONF
</usr/share/alsa/alsa.conf>
pcm.!default { type pulse }
ctl.!default { type pulse }
CONF
  export VELMORA_PULSE_MONITOR=out.monitor
  echo "No sound card found: started a private PulseAudio null sink (pid $VELMORA_PULSE_PID); what is played can be recorded from out.monitor." >&2
}

# The generator of the default input: a 440 Hz sine at amplitude 0.5, for as
# long as the daemon runs.
velmora_input_start() {
  VELMORA_INPUT_PIDS=""
  command -v sox >/dev/null 2>&1 || { echo "Warning: sox not found; the default input stays silent" >&2; return 0; }
  sox -q -n -t raw -r 48000 -c 2 -e floating-point -b 32 - synth sine 440 vol 0.5 2>/dev/null \
    | pacat --playback --device=mic --raw --format=float32le --rate=48000 --channels=2 --latency-msec=20 \
      >/dev/null 2>&1 &
  # The job's leader is the generator; pacat ($!) ends at the end of its input,
  # and is stopped by its pid as well.
  VELMORA_INPUT_PIDS="$(jobs -p %+ 2>/dev/null | tr '\n' ' ') $!"
}

velmora_pulse_stop() {
  local p
  for p in ${VELMORA_INPUT_PIDS:-}; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  VELMORA_INPUT_PIDS=""
  if [ -n "${VELMORA_PULSE_PID:-}" ]; then
    kill "$VELMORA_PULSE_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$VELMORA_PULSE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$VELMORA_PULSE_PID" 2>/dev/null || true
    VELMORA_PULSE_PID=""
  fi
  if [ -n "${VELMORA_PULSE_DIR:-}" ]; then
    rm -rf "$VELMORA_PULSE_DIR" 2>/dev/null || true
    VELMORA_PULSE_DIR=""
  fi
  return 0
}
