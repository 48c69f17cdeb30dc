// The cache actions through the engine's socket: pin, unpin, clear, warm-up,
// the download cache listing and clean-up, and refused yt-dlp overrides.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/loading/download_cache.hpp"
#include "engine/loading/load_test_support.hpp"
#include "support/temp_dir.hpp"
#include "support/workdir_engine.hpp"

// Sends cache requests to a real engine running in a temporary directory and checks the replies,
// along with the files left in its download cache. The fixture lays out small clips first, and
// each test calls start() itself once its scripts, environment or local server are ready. Two
// stores are involved: decoded clips in memory, visible only through replies to pin, unpin and
// warm-up, and downloads on disk, which the tests also inspect directly. Web videos go through
// shell scripts standing in for yt-dlp, so no test needs the internet.
extern char** environ;

namespace velmora {
namespace {

namespace fs = std::filesystem;

// A mono 16-bit 8 kHz WAV image of `frames` frames, distinct per seed.
std::vector<std::uint8_t> wav(std::size_t frames, int seed) {
  std::vector<std::int16_t> samples(frames);
  // Values run from 0 to 2999, and the seed shifts the ramp: seed 0 starts 0, 13, 26 and seed 1
  // starts 100, 113, 126.
  for (std::size_t i = 0; i < frames; ++i) samples[i] = static_cast<std::int16_t>((i * 13 + seed * 100) % 3000);
  return loadtest::wav_pcm16(samples, 8000, 1);
}

void write_file(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The engine program in its own working directory on a private socket; it
// sees only the VELMORA_* variables the test sets.
class CacheEngine : public velmora::test::WorkdirEngine {
 public:
  CacheEngine(const fs::path& workdir, std::vector<std::string> extra_env)
      : WorkdirEngine(workdir, std::move(extra_env), velmora::test::OuterVelmoraEnv::DropAll, 400) {}
};

class LoadCacheActions : public ::testing::Test {
 protected:
  velmora::test::TempDir tmp{"velmora-e2e-load"};
  // Initialised from tmp, so it has to stay declared after it. The engine comes later still and is
  // therefore destroyed before the directory is removed.
  fs::path work = tmp.path();
  fs::path http_cache;
  std::unique_ptr<CacheEngine> engine;

  void SetUp() override {
    http_cache = work / "http_cache";
    fs::create_directories(http_cache);
    // Five clips, s0 to s4, match the pattern s*.wav used below; broken.wav does not, so it leaves
    // those counts alone.
    for (int i = 0; i < 5; ++i) write_file(work / "sfx" / ("s" + std::to_string(i) + ".wav"), wav(800, i));
    write_file(work / "sfx" / "broken.wav", std::vector<std::uint8_t>(40, 'x'));
  }
  // Not called from SetUp, because the environment is fixed once the engine starts. A failed
  // ASSERT in here returns only from start(), not from the test that called it.
  void start(std::vector<std::string> env = {}) {
    env.push_back("VELMORA_HTTP_CACHE=" + http_cache.string());
    env.push_back("VELMORA_CACHE_BYTES=100000");
    engine = std::make_unique<CacheEngine>(work, std::move(env));
    ASSERT_TRUE(engine->connected()) << "engine did not start; see " << (work / "engine.err");
  }
  // Ends the engine while its working directory still exists.
  void TearDown() override { engine.reset(); }
  std::string req(nlohmann::json j) { return engine->request(j); }
};

TEST_F(LoadCacheActions, PinUnpinAndClear) {
  start();
  EXPECT_EQ(req({{"action", "cache_pin"}}), "Error: file required for cache_pin");
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", "sfx/s0.wav"}}), "OK: cached and pinned 'sfx/s0.wav'");
  // A pattern without a match gets a different error from a plain missing path, which reports the
  // operating system's message.
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", "sfx/nothing*.wav"}}), "Error: file not found: sfx/nothing*.wav");
  const std::string missing = req({{"action", "cache_pin"}, {"file", "sfx/missing.wav"}});
  EXPECT_EQ(missing, "Error: failed to cache 'sfx/missing.wav': No such file or directory (os error 2)");
  EXPECT_EQ(req({{"action", "cache_unpin"}}), "Error: file required for cache_unpin");
  // Unpinning takes the name literally: s0.wav is cached at this point, yet the pattern that would
  // match it is not found.
  EXPECT_EQ(req({{"action", "cache_unpin"}, {"file", "sfx/s*.wav"}}), "Error: 'sfx/s*.wav' not found in cache");
  EXPECT_EQ(req({{"action", "cache_unpin"}, {"file", "sfx/s0.wav"}}), "OK: unpinned 'sfx/s0.wav'");
  EXPECT_EQ(req({{"action", "cache_clear"}}), "OK: cache cleared");
  // After the clear even the unpin fails, which shows that the entry itself is gone and not just
  // its pin.
  EXPECT_EQ(req({{"action", "cache_unpin"}, {"file", "sfx/s0.wav"}}), "Error: 'sfx/s0.wav' not found in cache");
}

TEST_F(LoadCacheActions, PinnedClipSurvivesWarmUpsBeyondTheBudget) {
  start();
  // Each clip holds 3200 bytes of samples; the budget is 100000, so 40
  // other clips push every unpinned one out.
  for (int i = 0; i < 40; ++i) write_file(work / "big" / ("b" + std::to_string(i) + ".wav"), wav(800, i + 10));
  ASSERT_EQ(req({{"action", "cache_pin"}, {"file", "sfx/s0.wav"}}), "OK: cached and pinned 'sfx/s0.wav'");
  ASSERT_EQ(req({{"action", "warm_cache"}, {"file", "sfx/s1.wav"}}),
            "OK: warmed 1 file(s) into cache (limit 3, pattern 'sfx/s1.wav')");
  // Each round warms at most 32 clips. At 3200 bytes apiece that is 102400, already more than the
  // budget of 100000.
  for (int round = 0; round < 2; ++round)
    ASSERT_EQ(req({{"action", "warm_cache"}, {"file", "big/*.wav"}, {"limit", 32}}).rfind("OK: warmed 32", 0), 0u);
  // The pinned clip is still held, the unpinned one is gone.
  EXPECT_EQ(req({{"action", "cache_unpin"}, {"file", "sfx/s0.wav"}}), "OK: unpinned 'sfx/s0.wav'");
  // Unpinning serves as the probe for whether a clip is held, since it answers with an error for
  // one that is not in the cache.
  EXPECT_EQ(req({{"action", "cache_unpin"}, {"file", "sfx/s1.wav"}}), "Error: 'sfx/s1.wav' not found in cache");
}

TEST_F(LoadCacheActions, WarmCacheLimitsAndFailures) {
  start();
  EXPECT_EQ(req({{"action", "warm_cache"}, {"file", "sfx/none*.wav"}}),
            "Error: no files or bank sounds match pattern 'sfx/none*.wav'");
  // Five files match. Without a limit 3 are loaded, a limit of 0 is raised to 1, and 100 is
  // lowered to 32, which then takes in all five.
  EXPECT_EQ(req({{"action", "warm_cache"}, {"file", "sfx/s*.wav"}}),
            "OK: warmed 3 file(s) into cache (limit 3, pattern 'sfx/s*.wav')");
  EXPECT_EQ(req({{"action", "warm_cache"}, {"file", "sfx/s*.wav"}, {"limit", 0}}),
            "OK: warmed 1 file(s) into cache (limit 1, pattern 'sfx/s*.wav')");
  EXPECT_EQ(req({{"action", "warm_cache"}, {"file", "sfx/s*.wav"}, {"limit", 100}}),
            "OK: warmed 5 file(s) into cache (limit 32, pattern 'sfx/s*.wav')");
  // Only the start is compared, as the reason in the brackets is the decoder's own wording.
  EXPECT_EQ(req({{"action", "warm_cache"}, {"file", "sfx/broken.wav"}})
                .rfind("Warning: warmed 0 file(s), 1 failed (limit 3): sfx/broken.wav (", 0),
            0u);
}

TEST_F(LoadCacheActions, DownloadCacheListAndCleanup) {
  start();
  EXPECT_EQ(req({{"action", "cache_list"}}), "HTTP cache is empty");
  EXPECT_EQ(req({{"action", "cache_cleanup"}}), "HTTP cache is empty; nothing to clean");
  // Three files of 1 MiB, oldest first; a sub-directory and a link are ignored.
  for (int i = 0; i < 3; ++i) {
    fs::path p = http_cache / ("f" + std::to_string(i) + ".bin");
    write_file(p, std::vector<std::uint8_t>(1048576, 1));
    // Sets the ages apart explicitly, since files written in quick succession could share a time:
    // f0 is 10 hours old, f1 9 and f2 8. The listing shows the newest first.
    const auto t = fs::file_time_type::clock::now() - std::chrono::hours(10 - i);
    fs::last_write_time(p, t);
  }
  fs::create_directories(http_cache / "sub");
  fs::create_symlink(http_cache / "f0.bin", http_cache / "link.bin");
  const std::string list = req({{"action", "cache_list"}});
  EXPECT_EQ(list, "HTTP cache (3 files, 3.00 MB) -> " + http_cache.string() +
                      "\\n00:     1.00 MB - f2.bin\\n01:     1.00 MB - f1.bin\\n02:     1.00 MB - f0.bin");
  // 3 MB against a limit of 2 means one file has to go, and it is the oldest, f0.
  EXPECT_EQ(req({{"action", "cache_cleanup"}, {"cache_limit_mb", 2.0}}),
            "OK: cache cleanup removed 1 files; total 2.00 MB (limit 2.00 MB)");
  EXPECT_FALSE(fs::exists(http_cache / "f0.bin"));
  EXPECT_TRUE(fs::exists(http_cache / "f1.bin"));
  // A limit below 1 MB is raised to 1, so f1 goes and f2 stays. Without a limit 1024 MB applies
  // and nothing is removed.
  EXPECT_EQ(req({{"action", "cache_cleanup"}, {"cache_limit_mb", 0.25}}),
            "OK: cache cleanup removed 1 files; total 1.00 MB (limit 1.00 MB)");
  EXPECT_EQ(req({{"action", "cache_cleanup"}}), "OK: cache cleanup removed 0 files; total 1.00 MB (limit 1024.00 MB)");
  EXPECT_TRUE(fs::is_directory(http_cache / "sub"));
}

TEST_F(LoadCacheActions, ListShowsTheTwentyNewest) {
  start();
  for (int i = 0; i < 25; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "n%02d", i);
    fs::path p = http_cache / name;
    write_file(p, {1});
    // n00 is 100 minutes old and n24 76, so the twenty newest run from n24 at index 00 down to n05
    // at index 19; n04 is the first one left out.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(100 - i));
  }
  const std::string list = req({{"action", "cache_list"}});
  EXPECT_EQ(list.rfind("HTTP cache (25 files, 0.00 MB) -> ", 0), 0u);
  EXPECT_NE(list.find("\\n00:     0.00 MB - n24"), std::string::npos);
  EXPECT_NE(list.find("\\n19:     0.00 MB - n05"), std::string::npos);
  EXPECT_EQ(list.find("- n04"), std::string::npos);
  // The expected ending is 12 characters long.
  EXPECT_EQ(list.substr(list.size() - 12), "... (5 more)");
}

TEST_F(LoadCacheActions, YtdlpOverridesNeedTheOperatorsConsent) {
  start();
  // The clip is a local file and would load without yt-dlp, yet the request is refused: the
  // override is checked even where no download is needed.
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", "sfx/s1.wav"}, {"ytdlp_bin", "/bin/sh"}}),
            "Error: ytdlp_bin override not allowed");
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", "sfx/s1.wav"}, {"ytdlp_extra_args", "--exec rm"}}),
            "Error: ytdlp_extra_args override not allowed");
  // Blank overrides are no overrides.
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", "sfx/s1.wav"}, {"ytdlp_bin", "  "}}),
            "OK: cached and pinned 'sfx/s1.wav'");
}

TEST_F(LoadCacheActions, AllowedOverridesPass) {
  // The allowed programs form a list separated by colons, and the request names the second.
  // /bin/true writes no file, so the OK rests on the local clip.
  start({"VELMORA_YTDLP_BIN_ALLOW=/opt/yt:/bin/true", "VELMORA_YTDLP_ALLOW_REQUEST_ARGS=1"});
  EXPECT_EQ(
      req({{"action", "cache_pin"}, {"file", "sfx/s1.wav"}, {"ytdlp_bin", "/bin/true"}, {"ytdlp_extra_args", "-q"}}),
      "OK: cached and pinned 'sfx/s1.wav'");
}

TEST_F(LoadCacheActions, WebVideoThroughAFakeProgram) {
  const fs::path script = work / "fake-yt-dlp";
  {
    // The script finds the argument after -o, puts wav in place of the %(ext)s part and copies a
    // clip there. The inner block closes the stream before the engine runs the script, because
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream f(script);
    f << "#!/bin/sh\nprev=''\nfor a in \"$@\"; do if [ \"$prev\" = '-o' ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
      << "out=$(printf '%s' \"$out\" | sed 's/%(ext)s/wav/')\ncp '" << (work / "sfx" / "s2.wav").string()
      << "' \"$out\"\n";
  }
  fs::permissions(script, fs::perms::owner_all);
  start({"VELMORA_YTDLP_BIN=" + script.string()});
  const std::string url = "https://youtu.be/abc";
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", url}}), "OK: cached and pinned '" + url + "'");
  // The test works out the key with the engine's own function, so it follows any change to how
  // keys are made.
  EXPECT_TRUE(fs::exists(http_cache / (download_key(url) + "_yt.wav")));
  const std::string list = req({{"action", "cache_list"}});
  EXPECT_NE(list.find(download_key(url) + "_yt.wav"), std::string::npos) << list;
}

// A fake yt-dlp that records its arguments, waits `delay` seconds and
// writes sfx/s2.wav as its download.
fs::path fake_ytdlp(const fs::path& work, const std::string& delay) {
  // args.log is overwritten by each run and so holds the latest arguments, while runs.log gains
  // one line per run and serves as a counter. Both are written before the delay.
  const fs::path script = work / "fake-yt-dlp";
  std::ofstream f(script);
  f << "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" << (work / "args.log").string() << "'\n"
    << "echo run >> '" << (work / "runs.log").string() << "'\n"
    << "prev=''\nfor a in \"$@\"; do if [ \"$prev\" = '-o' ]; then out=\"$a\"; fi; prev=\"$a\"; done\n"
    << "out=$(printf '%s' \"$out\" | sed 's/%(ext)s/wav/')\nsleep " << delay << "\ncp '"
    << (work / "sfx" / "s2.wav").string() << "' \"$out\"\n";
  // Closed explicitly, as the script must be complete and no longer open for writing when it is
  // executed.
  f.close();
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// A missing file gives an empty list, so a script that never ran shows up as a wrong count.
std::vector<std::string> lines_of(const fs::path& p) {
  std::ifstream f(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(f, l);) out.push_back(l);
  return out;
}

TEST_F(LoadCacheActions, TimedOutWebVideoLoadFinishesInTheBackground) {
  const fs::path script = fake_ytdlp(work, "1");
  // The script takes a second and the load may take 200 ms, so the first request is certain to
  // time out.
  start({"VELMORA_YTDLP_BIN=" + script.string(), "VELMORA_LOAD_TIMEOUT_MS=200"});
  const std::string url = "https://www.youtube.com/watch?v=slow";
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", url}}),
            "Error: failed to cache '" + url + "': Audio load timed out");
  const fs::path done = http_cache / (download_key(url) + "_yt.wav");
  // Polls for up to 100 * 50 ms = 5 s.
  for (int i = 0; i < 100 && !fs::exists(done); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(done)) << "the download went on after the time-out";
  // The file appears as soon as the copy begins, so this leaves time for it to be completed and
  // taken up by the engine.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", url}}), "OK: cached and pinned '" + url + "'");
  EXPECT_EQ(lines_of(work / "runs.log").size(), 1u);  // served from the cache, no second run
}

TEST_F(LoadCacheActions, RequestOverridesReachTheProgram) {
  const fs::path script = fake_ytdlp(work, "0");
  start({"VELMORA_YTDLP_BIN=" + script.string(), "VELMORA_YTDLP_FORMAT=engine-format"});
  const std::string url = "https://youtu.be/fmt";
  // The blanks around the format are expected to be trimmed, and 7 seconds to become the section
  // *0-7 placed after the address.
  ASSERT_EQ(req({{"action", "cache_pin"}, {"file", url}, {"ytdlp_format", "  worstaudio "}, {"ytdlp_max_seconds", 7}}),
            "OK: cached and pinned '" + url + "'");
  auto args = lines_of(work / "args.log");
  ASSERT_GE(args.size(), 4u);
  EXPECT_EQ(args[2], "worstaudio");
  EXPECT_EQ(std::vector<std::string>(args.end() - 3, args.end()),
            (std::vector<std::string>{url, "--download-sections", "*0-7"}));
  // The next command without overrides uses the engine's settings again.
  ASSERT_EQ(req({{"action", "cache_clear"}}), "OK: cache cleared");
  // A different address has a different key, so the earlier download cannot answer it; the script
  // has to run again and rewrite args.log.
  ASSERT_EQ(req({{"action", "cache_pin"}, {"file", url + "2"}}), "OK: cached and pinned '" + url + "2'");
  args = lines_of(work / "args.log");
  EXPECT_EQ(args[2], "engine-format");
  // With the address last, no section limit was carried over from the previous request.
  EXPECT_EQ(args.back(), url + "2");
}

TEST_F(LoadCacheActions, HttpDownloadThroughTheSocket) {
  // Declared before the engine starts and alive until the test ends, as the engine connects to it
  // during the requests.
  loadtest::LoopbackHttp server;
  server.body("/clip.wav", wav(400, 3));
  start();
  const std::string url = server.url("/clip.wav");
  EXPECT_EQ(req({{"action", "warm_cache"}, {"file", url}}),
            "OK: warmed 1 file(s) into cache (limit 3, pattern '" + url + "')");
  // A plain download keeps the bare key with its extension, without the _yt mark of a web video.
  EXPECT_TRUE(fs::exists(http_cache / (download_key(url) + ".wav")));
  EXPECT_NE(req({{"action", "cache_list"}}).find(download_key(url) + ".wav"), std::string::npos);
  const std::string missing = server.url("/gone.wav");
  EXPECT_EQ(req({{"action", "cache_pin"}, {"file", missing}}),
            "Error: failed to cache '" + missing + "': HTTP 404 Not Found for " + missing);
  // One fetch in all: listing the cache does not request the clip again.
  EXPECT_EQ(server.requests("/clip.wav"), 1);
}

}  // namespace
}  // namespace velmora
