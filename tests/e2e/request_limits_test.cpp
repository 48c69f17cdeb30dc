// What one request may take from the engine, through its socket: clips
// shared by every entry that plays them, the memory budget, the entry cap,
// the download cap and the bound on a pattern's walk. Each refusal leaves
// the engine answering and nothing of the request behind.
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/loading/load_test_support.hpp"
#include "play_e2e_support.hpp"
#include "support/proc_stats.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The most resident memory the process has had, in KiB (VmHWM).
std::uint64_t peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

class RequestLimits : public PlayE2E {
 protected:
  std::string json_req(const Json& j) { return req(j.dump()); }
  Json entries(const std::string& file, std::size_t n) {
    Json plays = Json::array();
    for (std::size_t i = 0; i < n; ++i) plays.push_back({{"name", "e" + std::to_string(i)}, {"file", file}});
    return plays;
  }
  std::string list() { return json_req({{"action", "list"}}); }
};

TEST_F(RequestLimits, TwoThousandRenderEntriesOfOneClipShareIt) {
  if (!kMemoryFiguresHold) GTEST_SKIP() << "memory figures do not hold under a sanitizer";
  const auto clip = tone("one.wav", 440.0, 1.0, 0.25);  // 384 KB decoded
  const auto out = (*dir / "mix.wav").string();
  ASSERT_EQ(json_req({{"action", "render"}, {"plays", entries(clip, 1)}, {"to_file", out}}).rfind("OK: rendered 1", 0),
            0u);
  const std::uint64_t one = peak_rss_kib(engine->pid());
  const std::string reply = json_req({{"action", "render"}, {"plays", entries(clip, 2000)}, {"to_file", out}});
  EXPECT_EQ(reply.rfind("OK: rendered 2000 track(s)", 0), 0u) << reply;
  const std::uint64_t many = peak_rss_kib(engine->pid());
  // A copy per entry was 750 MB here.
  EXPECT_LT(many, one + 50 * 1024) << "peak resident memory " << one << " KiB for one entry, " << many
                                   << " KiB for 2000";
  auto w = read_wav(out);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->frames(), 48000u);
}

TEST_F(RequestLimits, TwoHundredTracksOfOneClipShareIt) {
  if (!kMemoryFiguresHold) GTEST_SKIP() << "memory figures do not hold under a sanitizer";
  const auto clip = tone("four.wav", 440.0, 4.0, 0.01);  // 1.5 MB decoded
  ASSERT_EQ(json_req({{"action", "play"}, {"name", "first"}, {"file", clip}, {"volume", 0.01}}),
            "OK: play 'first' started");
  const std::uint64_t before = proc_stats(engine->pid()).value_or(ProcStats{}).rss_kib;
  Json plays = entries(clip, 200);
  for (auto& p : plays) p["volume"] = 0.01;
  const std::string reply = json_req({{"action", "plays"}, {"plays", plays}});
  std::size_t started = 0;
  for (std::size_t at = reply.find("OK: play 'e"); at != std::string::npos; at = reply.find("OK: play 'e", at + 1))
    ++started;
  EXPECT_EQ(started, 200u) << reply.substr(0, 300);
  EXPECT_EQ(reply.find("Error"), std::string::npos) << reply.substr(0, 300);
  const std::uint64_t after = proc_stats(engine->pid()).value_or(ProcStats{}).rss_kib;
  // Two copies per track were 600 MB here.
  EXPECT_LT(after, before + 100 * 1024) << "resident memory " << before << " KiB with one track, " << after
                                        << " KiB with 201";
}

TEST_F(RequestLimits, MoreThan4096ItemsAreRefusedBeforeAnythingStarts) {
  const auto clip = tone("short.wav", 440.0, 0.05, 0.25);
  const auto out = (*dir / "mix.wav").string();
  const std::string refused = "Error: too many entries (4097; limit 4096)";
  EXPECT_EQ(json_req({{"action", "render"}, {"plays", entries(clip, 4097)}, {"to_file", out}}), refused);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(json_req({{"action", "plays"}, {"plays", entries(clip, 4097)}}), refused);
  EXPECT_EQ(json_req({{"action", "multi"}, {"loops", entries(clip, 4097)}}), refused);
  // Matches of a pattern count the same way.
  fs::create_directories(*dir / "many");
  for (int i = 0; i < 4097; ++i) fs::copy_file(clip, *dir / "many" / ("s" + std::to_string(i) + ".wav"));
  EXPECT_EQ(json_req({{"action", "layer"}, {"name", "lay"}, {"file", (*dir / "many" / "*.wav").string()}}), refused);
  EXPECT_EQ(list(), "No tracks");
  // The limit itself is allowed.
  EXPECT_EQ(json_req({{"action", "render"}, {"plays", entries(clip, 4096)}, {"to_file", out}}),
            "OK: rendered 4096 track(s) to '" + out + "' (sr=48000, bit_depth=32)");
}

class MemoryBudgetLimits : public RequestLimits {
 protected:
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_MEMORY_BUDGET_MB"] = "6";
    return o;
  }
};

TEST_F(MemoryBudgetLimits, RequestsPastTheBudgetAreRefusedAndTheEngineGoesOn) {
  const auto big = tone("big.wav", 440.0, 20.0, 0.25);     // 7.7 MB decoded
  const auto small = tone("small.wav", 440.0, 2.0, 0.25);  // 0.77 MB
  const auto out = (*dir / "mix.wav").string();
  const std::string refused_big = "Error: not enough memory for '" + big + "' (budget 6 MB)";
  EXPECT_EQ(json_req({{"action", "play"}, {"name", "b"}, {"file", big}}), refused_big);
  EXPECT_EQ(json_req({{"action", "render"}, {"plays", entries(big, 1)}, {"to_file", out}}), refused_big);
  EXPECT_FALSE(fs::exists(out));
  // A stretch to 20 times the length needs 15 MB.
  EXPECT_EQ(json_req({{"action", "play"}, {"name", "s"}, {"file", small}, {"time_stretch", 20.0}}),
            "Error: not enough memory for the time stretch of '" + small + "' (budget 6 MB)");
  EXPECT_EQ(list(), "No tracks");
  // The refused requests hold nothing: a clip that fits plays, eight times
  // over (more than the budget as copies), since its tracks share it.
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"})
    EXPECT_EQ(json_req({{"action", "play"}, {"name", name}, {"file", small}}),
              "OK: play '" + std::string(name) + "' started");
  // A loop plays the file as it holds it, so its tracks share the clip too.
  for (const char* name : {"la", "lb", "lc", "ld", "le", "lf", "lg", "lh", "li", "lj", "lk", "ll"})
    EXPECT_EQ(json_req({{"action", "loop"}, {"name", name}, {"file", small}}),
              "OK: loop '" + std::string(name) + "' started");
  // Each reversed loop reshapes its own copy, so copies are charged.
  std::string last;
  int looped = 0;
  for (int i = 0; i < 12; ++i) {
    last = json_req({{"action", "loop"}, {"name", "l" + std::to_string(i)}, {"file", small}, {"reverse", true}});
    if (last.rfind("OK:", 0) != 0) break;
    ++looped;
  }
  EXPECT_GE(looped, 3);
  EXPECT_LT(looped, 12);
  EXPECT_EQ(last, "Error: not enough memory for a reshaped copy of '" + small + "' (budget 6 MB)");
  // Stopping them gives their memory back.
  EXPECT_EQ(json_req({{"action", "stop"}, {"name", "l0"}}).rfind("OK", 0), 0u);
  bool started = false;
  for (int attempt = 0; attempt < 50 && !started; ++attempt) {
    started =
        json_req({{"action", "loop"}, {"name", "again"}, {"file", small}, {"reverse", true}}).rfind("OK:", 0) == 0;
    if (!started) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(started);
}

class DownloadLimits : public RequestLimits {
 protected:
  TempDir cache_dir;
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_HTTP_CACHE"] = cache_dir.path().string();
    o.set_env["VELMORA_HTTP_MAX_DOWNLOAD_MB"] = "1";
    return o;
  }
  std::size_t cached_files() {
    std::size_t n = 0;
    for (auto& e : fs::directory_iterator(cache_dir.path())) (void)e, ++n;
    return n;
  }
};

TEST_F(DownloadLimits, ABodyOverTheCapOrNotAudioIsRefusedAndNotKept) {
  loadtest::LoopbackHttp server;
  const std::string big(3 * 1048576, 'x');
  server.route("/big.wav", [&] { return "HTTP/1.0 200 OK\r\n\r\n" + big; });
  server.body("/junk.wav", std::vector<std::uint8_t>(5000, 'j'));
  server.body("/ok.wav", loadtest::wav_pcm16(loadtest::ramp(4800), 48000, 1));
  const std::string url = server.url("/big.wav");
  EXPECT_EQ(json_req({{"action", "play"}, {"name", "d"}, {"file", url}}),
            "Error: download of '" + url + "' exceeds 1 MB");
  EXPECT_EQ(cached_files(), 0u);
  EXPECT_EQ(
      json_req({{"action", "play"}, {"name", "j"}, {"file", server.url("/junk.wav")}}).rfind("Error loading file", 0),
      0u);
  EXPECT_EQ(cached_files(), 0u);
  EXPECT_EQ(json_req({{"action", "play"}, {"name", "o"}, {"file", server.url("/ok.wav")}}), "OK: play 'o' started");
  EXPECT_EQ(cached_files(), 1u);
}

TEST_F(RequestLimits, APatternThatWalksTooFarIsRefused) {
  // Fifty links back to their own folder: three levels down is 125,000
  // entries, from a fixture of fifty names.
  const fs::path loop = *dir / "loop";
  fs::create_directories(loop);
  for (int i = 0; i < 50; ++i) fs::create_directory_symlink(".", loop / ("l" + std::to_string(i)));
  const std::string pattern = (loop / "*" / "*" / "*" / "*.wav").string();
  const std::string refused = "Error: pattern '" + pattern + "' matches too much (more than 100000 entries visited)";
  EXPECT_EQ(json_req({{"action", "analyze"}, {"file", pattern}}), refused);
  EXPECT_EQ(json_req({{"action", "play"}, {"name", "p"}, {"file", pattern}}), refused);
  EXPECT_EQ(json_req({{"action", "layer"}, {"name", "p"}, {"file", pattern}}), refused);
  // One level of links (2,601 entries) is walked as before.
  tone("loop/x.wav", 440.0, 0.1, 0.25);
  const std::string near = (loop / "*" / "x.wav").string();
  const std::string found = json_req({{"action", "analyze"}, {"file", near}});
  EXPECT_EQ(found.rfind("analysis: file='" + (loop / "l0" / "x.wav").string() + "'", 0), 0u) << found.substr(0, 200);
}

}  // namespace
}  // namespace velmora::test
