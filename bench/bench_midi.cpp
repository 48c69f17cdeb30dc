// MIDI rendering speed: a generated three-minute General MIDI file (ten
// tracks with drums, program and tempo changes) rendered through TimGM6mb
// by render_midi_file and by the fluidsynth command line in the same run,
// each five times including the SoundFont load.
//
//   bench_midi [runs, default 5] [soundfont, default TimGM6mb]
//
// Prints render_s and fluidsynth_s (medians), realtime_factor (clip seconds
// per second of render) and rms_diff_db (our clip against fluidsynth's).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/midi/midi_render.hpp"
#include "support/temp_dir.hpp"

// Generates a type 1 MIDI file, writes it to a temporary directory and times two renderers over
// it. Events are gathered per track at absolute ticks, track_chunk sorts them and encodes the gaps
// between them, and general_midi_song joins the chunks behind a header. main renders in process
// first and keeps the last clip, then runs the external program if on_path finds it, and compares
// the levels of the two clips. Both sides get the same song, SoundFont and 48000 Hz rate, without
// which the figures would not compare.
extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v in 7-bit groups, highest first, with the top bit set on all but the last byte. The
// groups come out lowest first, so tmp reverses them: 480 gives 0x60, then 0x83, and is stored as
// 83 60. Five groups cover 32 bits.
void vlq(Bytes& b, std::uint32_t v) {
  std::uint8_t tmp[5];
  int n = 0;
  tmp[n++] = v & 0x7F;
  while (v >>= 7) tmp[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
  while (n) b.push_back(tmp[--n]);
}

// tick counts from the start of the track, not from the previous event; bytes is a whole message
// with its status byte, since running status is not used.
struct Ev {
  std::uint32_t tick;
  std::vector<std::uint8_t> bytes;
};

Bytes track_chunk(std::vector<Ev> evs) {
  // Stability matters at equal ticks: program changes are added before the notes, so they stay
  // ahead of a note on the same tick. Sorting also keeps the unsigned subtraction below from
  // wrapping.
  std::stable_sort(evs.begin(), evs.end(), [](const Ev& a, const Ev& b) { return a.tick < b.tick; });
  Bytes body;
  std::uint32_t prev = 0;
  for (const auto& e : evs) {
    vlq(body, e.tick - prev);
    prev = e.tick;
    body.insert(body.end(), e.bytes.begin(), e.bytes.end());
  }
  // End-of-track event at delta 0, so the track adds no silence after its last event.
  body.insert(body.end(), {0x00, 0xFF, 0x2F, 0x00});
  Bytes out = {'M', 'T', 'r', 'k'};
  // The length is big-endian and counts the body only, not the eight bytes of tag and length.
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(body.size() >> (8 * i)));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// About three minutes at the tempo map below: 120 bpm, 96 bpm, 140 bpm.
Bytes general_midi_song() {
  // A bar is 1920 ticks. 32 bars at 120 bpm last 64 s, 32 at 96 bpm 80 s and the last 22 about 38
  // s, some 182 s in all.
  constexpr std::uint32_t tpq = 480, bar = 4 * tpq, bars = 86;
  // The fixed seed makes repeated runs of the program render the same notes.
  std::mt19937 rng(7);
  std::vector<Bytes> tracks;
  // The last three bytes are microseconds per quarter note: 0x07A120 is 500000, which is 120 bpm.
  std::vector<Ev> tempo = {{0, {0xFF, 0x51, 3, 0x07, 0xA1, 0x20}},          // 120 bpm
                           {32 * bar, {0xFF, 0x51, 3, 0x09, 0x89, 0x68}},   // 96 bpm
                           {64 * bar, {0xFF, 0x51, 3, 0x06, 0x8E, 0x78}}};  // 140 bpm
  tracks.push_back(track_chunk(tempo));
  // Each pair is the program at the start and the one that replaces it at bar 48.
  const int programs[9][2] = {{0, 4}, {33, 34}, {48, 49}, {61, 56}, {73, 71}, {25, 27}, {89, 90}, {11, 12}, {40, 42}};
  const int base_note[9] = {60, 36, 55, 58, 72, 52, 48, 76, 67};
  const std::uint32_t step[9] = {tpq / 2, tpq, 2 * tpq, tpq, tpq / 2, tpq / 4, 4 * tpq, tpq / 2, tpq};
  const int scale[7] = {0, 2, 4, 5, 7, 9, 11};
  for (int t = 0; t < 9; ++t) {
    const std::uint8_t ch = static_cast<std::uint8_t>(t < 9 ? t : t + 1);  // channels 0..8
    std::vector<Ev> ev = {
        {0, {static_cast<std::uint8_t>(0xC0 | ch), static_cast<std::uint8_t>(programs[t][0])}},
        {0, {static_cast<std::uint8_t>(0xB0 | ch), 7, 100}},
        {48 * bar, {static_cast<std::uint8_t>(0xC0 | ch), static_cast<std::uint8_t>(programs[t][1])}}};
    for (std::uint32_t tick = (t % 3) * bar; tick < bars * bar; tick += step[t]) {
      if (rng() % 5 == 0) continue;  // rests
      // The highest note is 76 + 11 + 12 = 99 and the highest velocity 109, so both fit in a 7-bit
      // data byte.
      const int note = base_note[t] + scale[rng() % 7] + 12 * static_cast<int>(rng() % 2);
      const int vel = 60 + static_cast<int>(rng() % 50);
      ev.push_back(
          {tick,
           {static_cast<std::uint8_t>(0x90 | ch), static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(vel)}});
      // The note ends at nine tenths of its step, 216 of 240 ticks for example, so it is released
      // before the track's next note starts.
      ev.push_back(
          {tick + step[t] * 9 / 10, {static_cast<std::uint8_t>(0x80 | ch), static_cast<std::uint8_t>(note), 0}});
    }
    tracks.push_back(track_chunk(ev));
  }
  // Drums on channel 10: kick, snare, closed hi-hat.
  std::vector<Ev> drums;
  for (std::uint32_t tick = 0; tick < bars * bar; tick += tpq / 2) {
    const std::uint32_t pos = tick % bar;
    std::vector<int> hits = {42};
    if (pos == 0 || pos == 2 * tpq) hits.push_back(36);
    if (pos == tpq || pos == 3 * tpq) hits.push_back(38);
    for (int n : hits) {
      drums.push_back({tick, {0x99, static_cast<std::uint8_t>(n), 100}});
      drums.push_back({tick + tpq / 4, {0x89, static_cast<std::uint8_t>(n), 0}});
    }
  }
  tracks.push_back(track_chunk(drums));
  // The header holds length 6, format 1, the track count (tempo, nine melodic and drums make 11)
  // and 480 ticks per quarter as 0x01 0xE0.
  Bytes out = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, static_cast<std::uint8_t>(tracks.size()), tpq >> 8, tpq & 0xFF};
  for (const auto& t : tracks) out.insert(out.end(), t.begin(), t.end());
  return out;
}

// Runs a program found through PATH and blocks until it ends. Returns its exit code, or -1 if it
// could not be spawned or was ended by a signal. args must not be empty, as its first entry names
// the program.
int run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // The pointers borrow from args, which outlives the spawn call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Tries each PATH entry in turn. Empty entries are skipped, and an unset PATH gives false.
bool on_path(const char* prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "";
  std::size_t from = 0;
  while (from <= p.size()) {
    const auto colon = p.find(':', from);
    const std::string dir = p.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    if (!dir.empty() && ::access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    if (colon == std::string::npos) break;
    from = colon + 1;
  }
  return false;
}

// The samples of a 32-bit float WAV file (any chunk order).
std::vector<float> read_float_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // Chunks start after the 12-byte RIFF header, each with a four-byte tag and a four-byte length.
  std::size_t at = 12;
  while (at + 8 <= b.size()) {
    std::uint32_t len;
    std::memcpy(&len, b.data() + at + 4, 4);
    if (std::memcmp(b.data() + at, "data", 4) == 0) {
      // The stated length is capped at the bytes present, and a trailing partial sample is
      // dropped.
      const std::size_t n = std::min<std::size_t>(len, b.size() - at - 8) / 4;
      std::vector<float> s(n);
      std::memcpy(s.data(), b.data() + at + 8, n * 4);
      return s;
    }
    // Chunks are padded to even length: one of 5 bytes advances 8 + 5 + 1 = 14.
    at += 8 + len + (len & 1);
  }
  return {};
}

// Sums in double because a clip of this length has some 17 million samples, too many for a float
// sum to stay precise.
double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0 : std::sqrt(s / static_cast<double>(x.size()));
}

// Sorts its own copy; for an even count it takes the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string sf = argc > 2 ? argv[2] : "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (::access(sf.c_str(), R_OK) != 0) {
    std::printf("soundfont %s not found (install timgm6mb-soundfont)\n", sf.c_str());
    return 1;
  }
  const velmora::test::TempDir tmp("velmora-bench-midi");
  const std::filesystem::path& dir = tmp.path();
  const std::string mid = (dir / "song.mid").string();
  {
    const Bytes song = general_midi_song();
    // The temporary stream closes at the end of this statement, so the file is complete before a
    // renderer opens it.
    std::ofstream(mid, std::ios::binary)
        .write(reinterpret_cast<const char*>(song.data()), static_cast<std::streamsize>(song.size()));
  }
  velmora::MidiRenderJob job;
  job.midi_path = mid;
  job.soundfont_path = sf;
  job.sample_rate = 48000;
  job.tail_seconds = 0.0f;  // fluidsynth's player stops at the last event too

  std::vector<double> ours;
  std::vector<float> clip;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = velmora::render_midi_file(job);
    ours.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (!r.ok()) {
      std::printf("render failed: %s\n", r.error().c_str());
      return 1;
    }
    clip = std::move(r.value().samples);
  }
  // Samples are interleaved stereo, so half their number is the frame count.
  const double clip_s = static_cast<double>(clip.size() / 2) / 48000.0;
  const double render_s = median(ours);
  std::printf("clip_s %.1f\n", clip_s);
  std::printf("render_s %.3f\n", render_s);
  std::printf("realtime_factor %.1f\n", clip_s / render_s);

  if (!on_path("fluidsynth")) {
    std::printf("fluidsynth_s n/a (the fluidsynth package is not installed)\n");
    std::printf("rms_diff_db n/a\n");
  } else {
    const std::string out = (dir / "fs.wav").string();
    std::vector<double> theirs;
    for (int i = 0; i < runs; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      // -ni turns off MIDI input and the interactive shell, which would otherwise keep the process
      // waiting. Float WAV output is what read_float_wav expects.
      const int rc = run({"fluidsynth", "-ni", "-q", "-F", out, "-r", "48000", "-O", "float", "-T", "wav", sf, mid});
      // This time also covers process start and writing the WAV file.
      theirs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      if (rc != 0) {
        std::printf("fluidsynth failed (exit %d)\n", rc);
        return 1;
      }
    }
    const std::vector<float> ref = read_float_wav(out);
    const double fs_s = median(theirs);
    std::printf("fluidsynth_s %.3f\n", fs_s);
    std::printf("speed_ratio %.2f (fluidsynth_s / render_s)\n", fs_s / render_s);
    std::printf("fluidsynth_clip_s %.1f\n", static_cast<double>(ref.size() / 2) / 48000.0);
    // Compares overall level, not sample by sample: RMS values of 0.10 and 0.05 give 6.02 dB, and
    // 0 dB means equal level only.
    std::printf("rms_diff_db %.2f (ours %.4f, fluidsynth %.4f)\n", 20.0 * std::log10(rms(clip) / rms(ref)), rms(clip),
                rms(ref));
  }
  return 0;
}
