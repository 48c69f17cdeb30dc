// Decoding speed: seconds of audio decoded per second of wall time for a
// stereo file in each format, next to the ffmpeg command line decoding the
// same file to 32-bit floats on one thread, measured in the same run.
//
//   bench_decode [seconds of audio, default 600] [runs, default 3] [format,...]
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/loading/decode.hpp"
#include "engine/loading/vwav/vwav.hpp"
#include "support/temp_dir.hpp"

// Each chosen format goes through one loop pass: ffmpeg generates a test file in a temporary
// folder, the engine's decoder and then an ffmpeg process decode it, and a table row compares the
// best times. Both decoders go through best_seconds, so they get the same number of runs. Failures
// travel as -1 from the helpers; main reports the format, moves on to the next and exits with 1 at
// the end.
extern char** environ;

namespace {

// Output goes to /dev/null because the timed ffmpeg run writes raw samples to stdout, which would
// otherwise land in the results table. Returns the exit code, or -1 when the program could not
// start or was ended by a signal.
int run(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Keeps the fastest run, the one least disturbed by other load. One failed run discards the whole
// measurement. With runs at 0 nothing is called and 1e300 comes back; main then rejects the row
// because rate is still 0.
double best_seconds(int runs, const std::function<bool()>& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    if (!f()) return -1;
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

struct Format {
  const char* name;
  const char* ext;
  std::vector<std::string> codec;
  bool opus_path = false;  // decoded through our Ogg reader and libopus
};

}  // namespace

int main(int argc, char** argv) {
  const double secs = argc > 1 ? std::atof(argv[1]) : 600.0;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
  // Commas on both ends make the search match whole names: "flac,mp3" becomes ",flac,mp3,", which
  // contains ",mp3," but not ",opus_general,". Empty selects every format.
  const std::string only = argc > 3 ? "," + std::string(argv[3]) + "," : "";
  const velmora::test::TempDir tmp("velmora-bench-decode");
  const std::filesystem::path& dir = tmp.path();

  const std::vector<Format> formats = {
      {"wav_s16", "wav", {"-c:a", "pcm_s16le"}},
      {"wav_f32", "wav", {"-c:a", "pcm_f32le"}},
      {"flac", "flac", {"-c:a", "flac"}},
      {"vorbis", "ogg", {"-c:a", "libvorbis", "-q:a", "5"}},
      {"mp3", "mp3", {"-c:a", "libmp3lame", "-b:a", "192k"}},
      {"aac_m4a", "m4a", {"-c:a", "aac", "-b:a", "160k"}},
      {"opus_general", "opus", {"-c:a", "libopus", "-b:a", "128k"}},
      {"opus_libopus", "opus", {"-c:a", "libopus", "-b:a", "128k"}, true},
  };

  std::printf("%-14s %12s %14s %14s %8s\n", "format", "audio_s", "ours_x_rt", "ffmpeg_x_rt", "ratio");
  int status = 0;
  for (const auto& f : formats) {
    if (!only.empty() && only.find("," + std::string(f.name) + ",") == std::string::npos) continue;
    const std::string path = (dir / (std::string(f.name) + "." + f.ext)).string();
    // Two different tones, with a little noise so the encoders work for it.
    std::vector<std::string> gen = {
        "ffmpeg",
        "-nostdin",
        "-y",
        "-f",
        "lavfi",
        "-i",
        "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(secs),
        "-f",
        "lavfi",
        "-i",
        "anoisesrc=color=pink:amplitude=0.05:sample_rate=48000:duration=" + std::to_string(secs),
        "-filter_complex",
        "[0:a][1:a]amerge=inputs=2[m]",
        "-map",
        "[m]"};
    // The sources run at 48 kHz; Opus and AAC keep that rate, the others are resampled to 44.1
    // kHz. As an output option this must precede the path.
    if (std::string(f.ext) != "opus" && std::string(f.name) != "aac_m4a") {
      gen.insert(gen.end(), {"-ar", "44100"});
    }
    gen.insert(gen.end(), f.codec.begin(), f.codec.end());
    gen.push_back(path);
    if (run(gen) != 0) {
      std::printf("%-14s could not generate the file\n", f.name);
      status = 1;
      continue;
    }
    std::size_t frames = 0;
    std::uint32_t rate = 0;
    const double ours = best_seconds(runs, [&] {
      velmora::Result<velmora::DecodedAudio> r = velmora::err("");
      if (f.opus_path) {
        // Reading the file stays inside the timed region, as it does for the ffmpeg process.
        auto bytes = velmora::read_whole_file(path);
        if (!bytes) return false;
        r = velmora::decode_opus_payload(*bytes);
      } else {
        r = velmora::decode_audio_path(path);
      }
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", f.name, r.error().c_str());
        return false;
      }
      frames = r->samples.size() / r->channels;
      rate = r->sample_rate;
      return true;
    });
    // This time includes starting the ffmpeg process, which weighs more on short files.
    const double theirs = best_seconds(runs, [&] {
      return run({"ffmpeg", "-nostdin", "-threads", "1", "-i", path, "-f", "f32le", "-"}) == 0;
    });
    if (ours <= 0 || theirs <= 0 || rate == 0) {
      std::printf("%-14s decode failed\n", f.name);
      status = 1;
      continue;
    }
    // The length comes from the decoded frames, so 26,460,000 frames at 44100 Hz give 600 s. If
    // ours takes 0.5 s and ffmpeg 1 s, the row shows 1200, 600 and a ratio of 2; above 1 the
    // engine is faster.
    const double audio_s = static_cast<double>(frames) / rate;
    std::printf("%-14s %12.1f %14.1f %14.1f %8.2f\n", f.name, audio_s, audio_s / ours, audio_s / theirs, theirs / ours);
    std::fflush(stdout);
    std::filesystem::remove(path);
  }
  return status;
}
