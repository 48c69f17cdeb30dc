#!/usr/bin/env python3
"""Writes the small seed inputs of the fuzz targets into fuzz/corpus/<target>/.

Text seeds are written here; the encoded-audio seeds come from ffmpeg and sox
(run once by a developer; the files are kept in the repository). Inputs that
once crashed or hung a parser are kept beside the seeds as crash-*/hang-*
files and are never regenerated.
"""
import hashlib
import json
import math
import os
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def encode(args, ext):
    with tempfile.TemporaryDirectory() as t:
        out = os.path.join(t, "x." + ext)
        subprocess.run(args + [out], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out, "rb") as f:
            return f.read()


def ffmpeg(ext, codec, rate=8000, channels=1, seconds=0.03):
    return encode(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                   f"sine=frequency=440:duration={seconds}:sample_rate={rate}", "-ac", str(channels)] + codec, ext)


def audio_seeds():
    s = {
        "pcm16.wav": ffmpeg("wav", ["-c:a", "pcm_s16le"]),
        "f32.wav": ffmpeg("wav", ["-c:a", "pcm_f32le"]),
        "adpcm.wav": ffmpeg("wav", ["-c:a", "adpcm_ima_wav"], channels=2),
        "be16.aiff": ffmpeg("aiff", ["-c:a", "pcm_s16be"]),
        "tone.mp3": ffmpeg("mp3", ["-c:a", "libmp3lame", "-b:a", "32k"], rate=16000),
        "vorbis.ogg": ffmpeg("ogg", ["-c:a", "libvorbis"], rate=16000),
        "opus.ogg": ffmpeg("opus", ["-c:a", "libopus", "-b:a", "16k"], rate=48000, seconds=0.06),
        "aac.m4a": ffmpeg("m4a", ["-c:a", "aac", "-b:a", "24k"], rate=16000),
    }
    # sox takes the output before the effect: build the call by hand.
    with tempfile.TemporaryDirectory() as t:
        out = os.path.join(t, "x.flac")
        subprocess.run(["sox", "-n", "-r", "8000", "-c", "1", "-b", "16", out, "synth", "0.03", "sine", "440"],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        s["tone.flac"] = open(out, "rb").read()
    return s


def vbank(version, sounds):
    """sounds: list of (id, format code, bytes)."""
    header = b"VBANK" + struct.pack("<IIQ", version, len(sounds), 0)
    data = b""
    offsets = []
    for _, _, b in sounds:
        offsets.append(len(header) + len(data))
        data += b
    index_offset = len(header) + len(data)
    index = b""
    for (sid, code, b), off in zip(sounds, offsets):
        raw = sid.encode()
        index += struct.pack("<I", len(raw)) + raw + struct.pack("<BQQIH", code, off, len(b), 7, 3)
    header = b"VBANK" + struct.pack("<IIQ", version, len(sounds), index_offset)
    return header + data + index


def vwav(payload, meta):
    meta_b = meta.encode() if meta is not None else b""
    meta_off = 40 if meta is not None else 0
    pay_off = (40 + len(meta_b) + 3) & ~3 if meta is not None else 40
    img = bytearray(pay_off + len(payload))
    img[0:4] = b"VWAV"
    struct.pack_into("<HHHHIQII", img, 4, 1, 0, 1, 0, pay_off, len(payload), meta_off, len(meta_b))
    img[40:40 + len(meta_b)] = meta_b
    img[pay_off:] = payload
    return bytes(img)


def hrir(rate, length, points, faces):
    out = b"HRIR" + struct.pack("<IIII", rate, length, len(points), 3 * len(faces))
    for f in faces:
        out += struct.pack("<III", *f)
    for i, p in enumerate(points):
        out += struct.pack("<fff", *p)
        left = [0.0] * length
        right = [0.0] * length
        left[i % length] = 1.0
        right[(i + 1) % length] = 0.5
        out += struct.pack(f"<{length}f", *left) + struct.pack(f"<{length}f", *right)
    return out


def main():
    # The request road: what a client writes on the socket.
    road = {
        "play.json": '{"action":"play","name":"a","file":"x.wav","volume":0.5,"pan":-0.2}',
        "array.json": '["play","a","x.wav"]',
        "range.json": '{"action":"volume","name":"a","volume":"0.2,0.8","pitch":"0.9,1.1"}',
        "nested.json": '{"action":"multi","tracks":[{"name":"a","file":"f","volume":1}],"vst3_params":{"mix":0.5}}',
        "bad_type.json": '{"action":"play","volume":"loud","loop":3,"name":[1]}',
        "huge.json": '{"action":"seek","name":"a","position":1e400,"fadein":-9223372036854775809}',
        "unicode.json": '{"action":"speak","text":"caf\\u00e9 \\ud83d\\ude00 \\udc00","name":"\\u0000"}',
        "deep.json": "[" * 130 + "]" * 130,
        "trailing.json": '{"action":"list"}{',
        "automation.json": '{"action":"automate","name":"a","points":[[0,1],[1.5,0.2]],"param":"volume"}',
    }
    for k, v in road.items():
        put("fuzz_request_road", k, v)

    records = {
        "preset.json": '{"effects":[{"type":"reverb","mix":0.3}],"volume":0.8}',
        "scene.json": '{"name":"intro","tracks":[{"name":"a","file":"a.wav","volume":0.5}],"objects":[]}',
        "points.json": '[[0.0,1.0],[0.5,0.25],{"time":1.0,"value":0}]',
        "object.json": '{"name":"door","options":{"open":"open.json"},"position":[1,0,2]}',
        "manifest.json": '{"a.wav":{"gain_db":-3.0,"lufs":-23.0},"b.wav":{"gain_db":1}}',
        "command.json": '{"action":"stop","name":"a","fadeout":0.5}',
    }
    for k, v in records.items():
        put("fuzz_records", k, v)

    effect_zone_files = {
        "preset_array.json": '[{"effect":"delay","delay_ms":250,"mix":"0.2,0.6"},{"effect":null},{"action":"x","effect":"lp"}]',
        "preset_object.json": '{"spatial_mode":"hrtf","occlusion":2,"air_absorption":-1,"effects":[{"effect":"reverb"}]}',
        "preset_bad.json": '{"effects":{"effect":"delay"}}',
        "zone_one.json": '{"name":"room","min":[0,0,0],"max":[1,2,3],"occlusion":0.5,"air":0.2}',
        "zone_list.json": '[{"min_corner":[0,0,0,9],"max_corner":[1,1,1]},{"name":7,"min":[0,0],"max":[1,"a",1]}]',
    }
    for k, v in effect_zone_files.items():
        put("fuzz_effect_zone_files", k, v)

    files = {
        "array.txt": '[{"action":"play","name":"a","file":"x.wav"},{"action":"stop","name":"a"}]',
        "one.txt": '{"action":"list"}',
        "lines.txt": '# comment\n{"action":"play","name":"a","file":"x.wav"}\r\n\n{"action":"stop","name":"a"}\n',
        "bad_line.txt": '{"action":"list"}\n{"action":\n',
        "script.txt": '[{"choose":[{"weight":2,"action":"play","name":"a","file":"x"},'
                      '{"weight":1,"action":"stop","name":"a"}]},{"action":"list"}]',
        "zero_weights.txt": '{"choose":[{"weight":0,"action":"list"},{"weight":-1,"action":"list"}]}',
        "range.txt": '{"action":"play","name":"a","file":"x","volume":"0.1,0.9"}',
    }
    for k, v in files.items():
        put("fuzz_command_files", k, v)

    config = {
        "full.toml": 'worker_threads = 4\nload_threads = 8\nspeech_threads = 2\nload_timeout_ms = 5000\n'
                     'cache_bytes = 16777216\nsocket = "/tmp/v.sock"\nsocket_mode = "0660"\nhrtf_path = "h.bin"\n',
        "tcp.toml": 'tcp_addr = "127.0.0.1:7000"\npipe = "x"\n',
        "bad_type.toml": 'worker_threads = "four"\nload_threads = -1\n',
        "broken.toml": 'worker_threads = = 3\n[table\n',
        "nested.toml": '[server]\nsocket = "x"\n[[a.b]]\nc = 1979-05-27T07:32:00Z\nd = [1, [2, [3]]]\n',
    }
    for k, v in config.items():
        put("fuzz_config", k, v)

    audio = audio_seeds()
    for k, v in audio.items():
        put("fuzz_decode_memory", k, v)
    put("fuzz_ogg", "opus.ogg", audio["opus.ogg"])
    put("fuzz_ogg", "vorbis.ogg", audio["vorbis.ogg"])

    put("fuzz_vbank", "plain.vbank", vbank(1, [("Tone", 0, audio["pcm16.wav"]), ("beep", 1, audio["vorbis.ogg"])]))
    put("fuzz_vbank", "keyed.vbank", vbank(2, [("x", 4, bytes(b ^ ord("fuzz-key"[i % 8]) for i, b in enumerate(audio["opus.ogg"])))]))
    put("fuzz_vbank", "empty.vbank", vbank(1, []))

    payload = audio["opus.ogg"]
    meta = json.dumps({"loop_start": 10, "loop_end": 900, "loop_xfade_ms": 5.0, "gain_db": -1.5, "lufs": -20.0,
                       "bpm": 120.0, "key": "Am", "bus": "music", "preset": "warm", "tags": ["a", "b"],
                       "content_sha256": hashlib.sha256(payload).hexdigest()})
    put("fuzz_vwav", "full.vwav", vwav(payload, meta))
    put("fuzz_vwav", "bare.vwav", vwav(payload, None))
    put("fuzz_vwav", "meta_only.vwav", vwav(b"", '{"tags":[],"bpm":null}'))

    octa = [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]
    faces = [(0, 2, 4), (2, 1, 4), (1, 3, 4), (3, 0, 4), (2, 0, 5), (1, 2, 5), (3, 1, 5), (0, 3, 5)]
    put("fuzz_hrtf_sphere", "octahedron.bin", hrir(48000, 8, octa, faces))
    put("fuzz_hrtf_sphere", "rate44k.bin", hrir(44100, 4, octa, faces))
    put("fuzz_hrtf_sphere", "flat.bin", hrir(48000, 2, [(1, 0, 0), (0, 1, 0), (-1, 0, 0)], [(0, 1, 2)]))

    session = ["play a f.wav 0.5 -1 --stream", "speak ch 'hello world' --rate -2", "loops [a:f:0.5,1][b:g]",
               "send play name=a volume=0.5", 'render o.wav [{"file":"a"}]', "scene start intro --file x.json",
               'multi [{"name":"a-r","file":"f"}]', "tie a b -40 -30 1 yes resume", "rapid b p 0.1 --parents a,b",
               '{"action":"list"}', 'play "unterminated', "stop a # comment \\"]
    for i, line in enumerate(session):
        put("fuzz_session_line_cli", f"seed{i:02d}", line)

    values = ["float\n0.5", "float\n0.2,0.8", "int\n-3,7", "bool\nYes", "typed\n1e999", "list\na, b,,c ",
              "json\n[1,{\"a\":[2]}]", "float\nnan", "int\n9223372036854775807,-9223372036854775808"]
    for i, v in enumerate(values):
        put("fuzz_value_parsers_cli", f"seed{i:02d}", v)

    db = ["red\nfruit = apple\n[?red] apple = red fruit\nmisc line\n",
          "s:Big Apple\n[Big Apple!] = city\nnew york = [? big] apple\n",
          "caf\u00e9\nCAF\u00c9 = coffee\n  \t\n[group]\n",
          "x\n= no key\nkey =\n[[nested]] = v\n"]
    for i, v in enumerate(db):
        put("fuzz_line_db", f"seed{i:02d}", v)

    # The speech program's WAV output: sox's float layout (fmt of 18 bytes and
    # a fact chunk), an odd chunk before the data, 16-bit samples under tag 3.
    def chunk(cid, body):
        return cid + struct.pack("<I", len(body)) + body + (b"\0" if len(body) % 2 else b"")

    def fmt(tag, ch, rate, bits, extra=b""):
        return chunk(b"fmt ", struct.pack("<HHIIHH", tag, ch, rate, rate * ch * bits // 8, ch * bits // 8, bits) + extra)

    def riff(*chunks):
        body = b"WAVE" + b"".join(chunks)
        return b"RIFF" + struct.pack("<I", len(body)) + body

    f32 = struct.pack("<8f", 0.5, -0.5, 0.25, -0.25, 1.0, -1.0, 0.0, 0.0)
    put("fuzz_speech_wav", "sox_float.wav", riff(fmt(3, 2, 48000, 32, b"\0\0"), chunk(b"fact", struct.pack("<I", 4)),
                                                 chunk(b"data", f32)))
    put("fuzz_speech_wav", "odd_chunk.wav", riff(fmt(3, 2, 48000, 32), chunk(b"LIST", b"abc"), chunk(b"data", f32)))
    put("fuzz_speech_wav", "int16_tag3.wav", riff(fmt(3, 1, 8000, 16), chunk(b"data", struct.pack("<16h", *range(16)))))


if __name__ == "__main__":
    sys.exit(main())
