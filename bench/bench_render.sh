#!/usr/bin/env bash
# Offline render and loudness figures, through the engine's socket, beside
# the usual tools on the same files in the same run:
#  - 8 generated stereo 48 kHz files of 60 s mixed by `render` (after
#    `cache_clear`, so decoding counts) and by `sox -m`, both to 32-bit float
#    WAV, RUNS times each (default 5; the median is reported);
#  - a generated 10-minute file measured by `analyze_loudness` and by
#    `ffmpeg -af ebur128`.
#  - the engine's peak resident memory (VmHWM) after a `render` of one entry
#    of a 1 s clip and after one of 2,000 entries of that clip (shared, so
#    within a few MB of each other).
# Prints render_s, sox_s, speedup, lufs_diff, loudness_s, ffmpeg_s and the
# two peaks.
#
#   bench/bench_render.sh [path/to/velmora_engine]
#
# Starts the private PulseAudio daemon of scripts/pulse.sh when there is no
# sound card (the engine needs an output to start).
set -euo pipefail
cd "$(dirname "$0")/.."
ENGINE=${1:-${VELMORA_ENGINE_BIN:-build/velmora_engine}}
RUNS=${RUNS:-5}
[ -x "$ENGINE" ] || { echo "velmora_engine not found at '$ENGINE'" >&2; exit 1; }
for tool in sox ffmpeg python3; do
  command -v "$tool" >/dev/null || { echo "$tool is needed" >&2; exit 1; }
done

work=$(mktemp -d /tmp/velmora-bench-render.XXXXXX)
engine_pid=""
bench_pid=""
. scripts/pulse.sh
. scripts/cleanup.sh
# Runs at every exit, also after a failure or an interruption, and goes on
# past any step that fails: the measuring script, the engine, the sound
# daemon and its input generator, then the inputs and outputs (about 250 MB).
cleanup() {
  set +e
  velmora_stop_pid "$bench_pid" "$engine_pid"
  velmora_pulse_stop
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
velmora_pulse_start

echo "generating inputs in $work" >&2
for i in 1 2 3 4 5 6 7 8; do
  sox -n -r 48000 -c 2 -b 16 "$work/in$i.wav" synth 60 sine $((110 * i)) sine $((165 * i)) vol 0.2
done
sox -n -r 48000 -c 2 -b 16 "$work/long.wav" synth 600 pinknoise vol 0.25
sox -n -r 48000 -c 2 -b 16 "$work/one.wav" synth 1 sine 440 vol 0.2

VELMORA_ENGINE_SOCK="$work/engine.sock" "$ENGINE" >"$work/engine.out" 2>"$work/engine.err" &
engine_pid=$!

# In the background, so that a signal reaches the traps above at once.
python3 - "$work" "$RUNS" "$engine_pid" <<'PY' &
import json, os, re, socket, statistics, subprocess, sys, time

work, runs, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3]
sock_path = os.path.join(work, "engine.sock")
for _ in range(200):
    if os.path.exists(sock_path):
        try:
            s = socket.socket(socket.AF_UNIX); s.connect(sock_path); s.close(); break
        except OSError:
            pass
    time.sleep(0.05)
else:
    sys.exit("engine did not start: " + open(os.path.join(work, "engine.err")).read())

conn = socket.socket(socket.AF_UNIX)
conn.connect(sock_path)
reader = conn.makefile("rb")

def request(obj):
    conn.sendall((json.dumps(obj) + "\n").encode())
    return reader.readline().decode().rstrip("\n")

# Memory first, before larger loads raise the peak.
def peak_rss_mb():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return float("nan")

one = os.path.join(work, "one.wav")
for n in (1, 2000):
    reply = request({"action": "render", "plays": [{"file": one}] * n, "to_file": os.path.join(work, "many.wav")})
    if not reply.startswith("OK"):
        sys.exit("render failed: " + reply)
    if n == 1:
        peak_one = peak_rss_mb()
peak_many = peak_rss_mb()

inputs = [os.path.join(work, f"in{i}.wav") for i in range(1, 9)]
mix = os.path.join(work, "mix.wav")
render_times, sox_times = [], []
for _ in range(runs):
    assert request({"action": "cache_clear"}).startswith("OK")
    t0 = time.perf_counter()
    reply = request({"action": "render", "plays": [{"file": f} for f in inputs], "to_file": mix})
    render_times.append(time.perf_counter() - t0)
    if not reply.startswith("OK"):
        sys.exit("render failed: " + reply)
    t0 = time.perf_counter()
    subprocess.run(["sox", "-m", *inputs, "-e", "floating-point", "-b", "32", os.path.join(work, "sox.wav")],
                   check=True)
    sox_times.append(time.perf_counter() - t0)

long_wav = os.path.join(work, "long.wav")
assert request({"action": "cache_clear"}).startswith("OK")
t0 = time.perf_counter()
line = request({"action": "analyze_loudness", "file": long_wav})
loudness_s = time.perf_counter() - t0
m = re.search(r" lufs=(-?[0-9.]+|-inf|n/a)", line)
if not m or m.group(1) in ("-inf", "n/a"):
    sys.exit("analyze_loudness gave no figure: " + line)
ours = float(m.group(1))
t0 = time.perf_counter()
out = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", long_wav, "-af", "ebur128", "-f", "null", "-"],
                     capture_output=True, text=True, check=True).stderr
ffmpeg_s = time.perf_counter() - t0
theirs = float(re.findall(r"I:\s+(-?[0-9.]+) LUFS", out)[-1])


render_s, sox_s = statistics.median(render_times), statistics.median(sox_times)
print(f"render_s   {render_s:.3f}   (runs: {' '.join(f'{t:.3f}' for t in render_times)})")
print(f"sox_s      {sox_s:.3f}   (runs: {' '.join(f'{t:.3f}' for t in sox_times)})")
print(f"speedup    {sox_s / render_s:.2f}   (target >= 2)")
print(f"lufs_diff  {abs(ours - theirs):.3f}   (ours {ours:.2f}, ffmpeg {theirs:.1f}; target <= 0.1)")
print(f"loudness_s {loudness_s:.3f}")
print(f"ffmpeg_s   {ffmpeg_s:.3f}   (target: loudness_s <= ffmpeg_s)")
print(f"peak_rss   {peak_one:.1f} MB after 1 entry of a 1 s clip, {peak_many:.1f} MB after 2000 (target: within 50 MB)")
PY
bench_pid=$!
wait "$bench_pid"
bench_pid=""
