#!/usr/bin/env bash
# Music in three parts (intro once, main looping, outro when stopped) under
# which a voice clip, recorded from the default capture device, ducks it.
. "$(dirname "$0")/common.sh"

sox -n -r 48000 -c 2 "$WORK/intro.wav" synth 1.0 pluck C4 pluck E4 vol 0.5
sox -n -r 48000 -c 2 "$WORK/main.wav" synth 2.0 sine 220 sine 330 tremolo 2 40 vol 0.4
sox -n -r 48000 -c 2 "$WORK/outro.wav" synth 1.5 pluck G3 fade 0 1.5 1.2 vol 0.5

# After a failure the recording, the voice and the music stop; a run that
# got to its end lets the outro play out.
example_stop() {
  [ "$1" -ne 0 ] || return 0
  "$CLI" input-stop clip
  "$CLI" stop voice
  "$CLI" stop song
}

v music song "$WORK/intro.wav" "$WORK/main.wav" "$WORK/outro.wav"
# until_listed TEXT: waits (at most 15 s) until the track list shows TEXT.
until_listed() {
  local listed=""
  for _ in $(seq 1 150); do
    listed=$("$CLI" list)
    case "$listed" in *"$1"*) return 0 ;; esac
    sleep 0.1
  done
  echo "never listed: $1 (last list: $listed)" >&2
  return 1
}
# Each part is a track of its own under the name: duck the main part once
# it plays.
until_listed "song: file=main.wav"
v duck song voice --threshold 0.05 --ratio 4 --attack-ms 20 --release-ms 300 --min-gain 0.3

# Record one second of the default input (a microphone), then play it over
# the music as a sidechain sender.
v input-start clip "$WORK/voice.wav" 1
sleep 1.3
v input-stop clip
v play voice "$WORK/voice.wav"
v sidechain-send voice voice
sleep 1.2
v stop song
# The stop ends the main part; the outro then takes the name over.
until_listed "song: file=outro.wav"
v list
