#!/usr/bin/env bash
# Sourced by the run and test scripts. On a machine without a usable sound
# card it starts a private PulseAudio daemon with a null sink "out" (record
# what was played from "out.monitor") and a 440 Hz sine source as the default
# input, and points ALSA's default device at it. velmora_pulse_stop ends that
# daemon by its pid.

velmora_have_sound_card() {
  # A real card shows as hw:/plughw:/sysdefault: entries with a card name.
  command -v aplay >/dev/null 2>&1 || return 1
  aplay -L 2>/dev/null | grep -Eq '^(hw|plughw|sysdefault):CARD='
}

velmora_pulse_start() {
  VELMORA_PULSE_PID=""
  if [ "${VELMORA_FORCE_PULSE:-0}" != "1" ] && velmora_have_sound_card; then
    return 0
  fi
  export XDG_RUNTIME_DIR
  XDG_RUNTIME_DIR=$(mktemp -d /tmp/velmora-pulse.XXXXXX)
  chmod 700 "$XDG_RUNTIME_DIR"
  export PULSE_RUNTIME_PATH="$XDG_RUNTIME_DIR/pulse"
  export PULSE_SERVER="unix:$XDG_RUNTIME_DIR/pulse/native"
  pulseaudio --daemonize=yes --exit-idle-time=-1 --disallow-exit -n \
    --use-pid-file=yes --log-target=file:"$XDG_RUNTIME_DIR/pulse.log" \
    --load=module-native-protocol-unix \
    --load="module-null-sink sink_name=out" \
    --load="module-sine-source source_name=sine frequency=440" \
    >/dev/null 2>&1 || { echo "Error: could not start the private PulseAudio daemon" >&2; return 1; }
  local i
  for i in $(seq 1 100); do
    [ -s "$XDG_RUNTIME_DIR/pulse/pid" ] && pactl info >/dev/null 2>&1 && break
    sleep 0.1
  done
  VELMORA_PULSE_PID=$(cat "$XDG_RUNTIME_DIR/pulse/pid" 2>/dev/null || true)
  pactl set-default-sink out >/dev/null 2>&1 || true
  pactl set-default-source sine >/dev/null 2>&1 || true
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

velmora_pulse_stop() {
  if [ -n "${VELMORA_PULSE_PID:-}" ]; then
    kill "$VELMORA_PULSE_PID" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$VELMORA_PULSE_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$VELMORA_PULSE_PID" 2>/dev/null || true
    VELMORA_PULSE_PID=""
  fi
}
