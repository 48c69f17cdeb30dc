#!/usr/bin/env bash
# An object-driven door inside a scene: the scene keeps a room tone with two
# moods; the door object's options open and close the door.
. "$(dirname "$0")/common.sh"
cd "$WORK"

mkdir -p sounds commands objects scenes
sox -n -r 48000 -c 2 sounds/room.wav synth 3 brownnoise lowpass 400 vol 0.3
sox -n -r 48000 -c 1 sounds/creak.wav synth 0.6 sine 300-180 vol 0.5
sox -n -r 48000 -c 1 sounds/slam.wav synth 0.2 brownnoise fade 0 0.2 0.18 vol 0.9
sox -n -r 48000 -c 1 sounds/draught.wav synth 2 pinknoise highpass 2000 vol 0.2

cat > commands/room_quiet.json <<'JSON'
{"action":"loop","name":"room","file":"sounds/room.wav","volume":0.3,"replace":true}
JSON
cat > commands/room_busy.json <<'JSON'
{"action":"volume","name":"room","volume":0.6,"duration":1}
JSON
cat > scenes/house.json <<'JSON'
{"start": "quiet",
 "states": {
   "quiet": {"enter": "commands/room_quiet.json", "dwell": 1, "next": [{"to": "busy"}]},
   "busy":  {"enter": "commands/room_busy.json", "dwell": 1, "next": [{"to": "quiet"}]}}}
JSON
cat > commands/door_open.json <<'JSON'
{"action":"play","name":"door_creak","file":"sounds/creak.wav"}
{"action":"pos","name":"door_creak","pos_x":2,"pos_y":0,"pos_z":1}
{"action":"loop","name":"door_draught","file":"sounds/draught.wav","fadein":0.5}
{"action":"pos","name":"door_draught","pos_x":2,"pos_y":0,"pos_z":1}
JSON
cat > commands/door_close.json <<'JSON'
[{"action":"play","name":"door_slam","file":"sounds/slam.wav","volume":0.8}]
JSON
cat > objects/door.json <<'JSON'
{"options": {"open": "../commands/door_open.json", "close": "../commands/door_close.json"}}
JSON

# The engine reads scene and command-file paths from its own working
# directory: give absolute ones, as it may run elsewhere. (Object options are
# read from the object file's folder.)
abs() { printf '%s/%s' "$WORK" "$1"; }
sed -i "s#\"sounds/#\"$WORK/sounds/#g; s#\"commands/#\"$WORK/commands/#g" commands/*.json scenes/house.json

# Whatever happens below, the scene, its room tone and the door's tracks
# stop when the script exits.
example_stop() {
  "$CLI" scene stop house
  "$CLI" stop room
  "$CLI" stop-object door
}

v scene start house --file "$(abs scenes/house.json)"
v load-object "$(abs objects/door.json)" --name door
v object door --option open
sleep 0.8
v scene list
# The draught the open door let in stops with the object's tracks.
v stop-object door open 0.5
v object door --option close
v scene stop house
# The room tone the scene started plays on after the scene: stop it too.
v stop room 0.3
