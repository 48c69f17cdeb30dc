#!/usr/bin/env bash
# Footsteps: three step sounds fired as a rapid group every 0.35 s (each
# shot picks one at random, its volume and pitch drawn anew), routed to a
# reverb bus "hall", then faded out.
. "$(dirname "$0")/common.sh"

# Three short noise bursts with different colours stand in for recorded steps.
sox -n -r 48000 -c 1 "$WORK/step1.wav" synth 0.12 brownnoise fade 0 0.12 0.1 vol 0.8
sox -n -r 48000 -c 1 "$WORK/step2.wav" synth 0.10 pinknoise fade 0 0.10 0.08 vol 0.6
sox -n -r 48000 -c 1 "$WORK/step3.wav" synth 0.14 brownnoise lowpass 800 fade 0 0.14 0.12 vol 0.9

example_stop() { "$CLI" stop steps; }

v bus-effect hall reverb reverb_room=0.75 reverb_damp=0.4 mix=0.35
v bus-gain hall 0.9
# rapid NAME PATTERN INTERVAL [VOLUME] ...; ranges are drawn per shot.
v send rapid name=steps "file=$WORK/step*.wav" repeat_delay=0.35 volume=0.6,0.9 pitch=-1,1 play_duration=6
v bus-route steps hall
sleep 2
v list
v stop steps 0.3
