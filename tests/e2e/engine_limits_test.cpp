// The engine's own limits through its socket: every buffer a track, a rapid
// shot, a repeat or a render holds is charged to the memory budget before
// it is made, and the number of tracks at once is bounded. Requests past
// either are refused (or, for later shots and repeats, skipped and logged
// once) and the engine stays up, its resident memory within bounds.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/midi/midi_fixtures.hpp"
#include "play_e2e_support.hpp"
#include "support/poll_until.hpp"
#include "support/proc_stats.hpp"

namespace velmora::test {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The highest resident memory the process has had, in MiB (VmHWM).
std::uint64_t engine_peak_mib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) / 1024;
  return 0;
}

// The lines of a log file holding `text`.
std::size_t log_lines_with(const fs::path& log, const std::string& text) {
  std::ifstream f(log);
  std::size_t n = 0;
  for (std::string line; std::getline(f, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

class EngineLimits : public PlayE2E {
 protected:
  std::string jreq(const Json& j) { return req(j.dump()); }
  // How many tracks `list` shows.
  std::size_t listed() {
    const std::string l = jreq({{"action", "list"}});
    if (l == "No tracks") return 0;
    std::size_t n = 1;
    for (std::size_t at = l.find("\\n"); at != std::string::npos; at = l.find("\\n", at + 2)) ++n;
    return n;
  }
  Json entries(const std::string& prefix, const std::string& file, std::size_t n) {
    Json plays = Json::array();
    for (std::size_t i = 0; i < n; ++i)
      plays.push_back({{"name", prefix + std::to_string(i)}, {"file", file}, {"volume", 0.01}});
    return plays;
  }
  fs::path error_log() {
    const fs::path log = *dir / "errors.log";
    EXPECT_EQ(jreq({{"action", "error_log_on"}, {"file", log.string()}}),
              "OK: error logging enabled, writing to '" + log.string() + "'");
    return log;
  }
};

// ------------------------------------------------------------ the memory budget

class BudgetHoles : public EngineLimits {
 protected:
  static constexpr std::uint64_t kBudgetMib = 64;
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_MEMORY_BUDGET_MB"] = std::to_string(kBudgetMib);
    return o;
  }
  std::string refusal(const std::string& what) {
    return "Error: not enough memory for " + what + " (budget " + std::to_string(kBudgetMib) + " MB)";
  }
  void expect_peak_within_budget() {
    if (!kMemoryFiguresHold) return;
    const std::uint64_t peak = engine_peak_mib(engine->pid());
    EXPECT_GT(peak, 0u);
    EXPECT_LT(peak, kBudgetMib + 200) << "peak resident memory " << peak << " MiB";
  }
};

TEST_F(BudgetHoles, StretchedRapidGroupsAreRefusedBeforeTheirClipsAreMade) {
  // 4 s stretched 139 times is 213 MB for each group's prepared clip (and
  // as much again while the vocoder works).
  const auto clip = tone("r.wav", 440.0, 4.0, 0.1);
  for (const char* name : {"r0", "r1", "r2"})
    EXPECT_EQ(jreq({{"action", "rapid"}, {"name", name}, {"file", clip}, {"interval", 0.2}, {"time_stretch", 139.0}}),
              refusal("the prepared clip of '" + clip + "'"));
  EXPECT_EQ(listed(), 0u);
  // The vocoder's working copies count too: this output alone (40 MB) fits.
  const auto one = tone("one.wav", 440.0, 1.0, 0.1);
  EXPECT_EQ(jreq({{"action", "play"}, {"name", "s"}, {"file", one}, {"time_stretch", 104.0}}),
            refusal("the time stretch of '" + one + "'"));
  EXPECT_EQ(jreq({{"action", "play"}, {"name", "ok"}, {"file", one}, {"volume", 0.01}}), "OK: play 'ok' started");
  expect_peak_within_budget();
}

TEST_F(BudgetHoles, AFormantGroupsLaterShotsAreSkippedAndLoggedOnce) {
  const fs::path log = error_log();
  // Every shot draws a new pitch and is vocoded afresh (3 MB, 8 s long),
  // twenty a second: after a few the budget is full.
  const auto clip = tone("f.wav", 330.0, 1.0, 0.1);
  EXPECT_EQ(jreq({{"action", "rapid"},
                  {"name", "f"},
                  {"file", clip},
                  {"interval", 0.05},
                  {"time_stretch", 8.0},
                  {"formant", true},
                  {"pitch", "-6,6"},
                  {"volume", 0.05}})
                .rfind("OK", 0),
            0u);
  const std::string skipped = "rapid 'f': shot skipped: " + refusal("the prepared clip of '" + clip + "'");
  // Each shot's vocoding comes before the next shot: a sanitizer's slowdown
  // spaces them out, hence the long wait.
  EXPECT_TRUE(poll_until([&] { return log_lines_with(log, skipped) > 0; }, 30s, 50ms)) << "no skipped shot was logged";
  std::this_thread::sleep_for(1s);
  // No shot has ended (each lasts 8 s), so no charge succeeded: one line.
  EXPECT_EQ(log_lines_with(log, skipped), 1u);
  EXPECT_EQ(listed(), 1u);
  expect_peak_within_budget();
}

TEST_F(BudgetHoles, ARepeatThatWouldStretchALargerClipIsSkippedAndTheTrackGoesOn) {
  const fs::path log = error_log();
  fs::create_directories(*dir / "bg");
  const auto small = tone("bg/small.wav", 440.0, 0.25, 0.1);
  for (const char* name : {"b0", "b1", "b2"})
    EXPECT_EQ(jreq({{"action", "background"},
                    {"name", name},
                    {"file", (*dir / "bg").string()},
                    {"time_stretch", 4.0},
                    {"volume", 0.01}})
                  .rfind("OK", 0),
              0u);
  // The next picks find only a clip whose stretch (46 MB, and its working
  // copies) does not fit.
  const auto big = tone("big.wav", 440.0, 30.0, 0.1);
  fs::rename(big, *dir / "bg" / "big.wav");
  fs::remove(small);
  const std::string what = "the repeat of '" + (*dir / "bg" / "big.wav").string() + "'";
  for (const char* name : {"b0", "b1", "b2"}) {
    const std::string skipped = "repeat of '" + std::string(name) + "': reload skipped: " + refusal(what);
    EXPECT_TRUE(poll_until([&] { return log_lines_with(log, skipped) > 0; }, 8s, 50ms)) << name;
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(log_lines_with(log, "reload skipped"), 3u) << "one line per track";
  EXPECT_EQ(listed(), 3u);
  expect_peak_within_budget();
}

TEST_F(BudgetHoles, LongMidiRendersAreRefusedBeforeTheyRender) {
  using namespace velmora::midi_test;
  const auto font = write_bytes(*dir / "sine.sf2", sine_sf2()).string();
  const auto song = write_bytes(*dir / "note.mid",
                                smf(0, 480, {Events().tempo(0, 1'000'000).on(0, 0, 69, 100).off(480, 0, 69).end()}))
                        .string();
  // A tail of 200 s makes a 77 MB clip.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(jreq({{"action", "midi"},
                    {"name", "m" + std::to_string(i)},
                    {"file", song},
                    {"soundfont", font},
                    {"midi_tail", 200.0}}),
              refusal("the MIDI render of '" + song + "'"));
  EXPECT_EQ(listed(), 0u);
  EXPECT_EQ(jreq({{"action", "midi"}, {"name", "short"}, {"file", song}, {"soundfont", font}, {"volume", 0.01}})
                .rfind("OK: started 'short'", 0),
            0u);
  expect_peak_within_budget();
}

// ------------------------------------------------------------ the track limit

class TrackLimit : public EngineLimits {
 protected:
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_MAX_TRACKS"] = "6";
    return o;
  }
};

TEST_F(TrackLimit, StartsPastTheLimitAreRefusedWholeBeforeAnythingStarts) {
  const auto clip = tone("long.wav", 440.0, 20.0, 0.05);
  const std::string past = "Error: too many tracks (7; limit 6)";
  EXPECT_EQ(jreq({{"action", "plays"}, {"plays", entries("e", clip, 7)}}), past);
  EXPECT_EQ(listed(), 0u);
  // The entry cap is checked first.
  EXPECT_EQ(jreq({{"action", "plays"}, {"plays", entries("e", clip, 4097)}}),
            "Error: too many entries (4097; limit 4096)");
  EXPECT_EQ(jreq({{"action", "plays"}, {"plays", entries("e", clip, 4)}}).find("Error"), std::string::npos);
  EXPECT_EQ(listed(), 4u);
  fs::create_directories(*dir / "three");
  for (int i = 0; i < 3; ++i) fs::copy_file(clip, *dir / "three" / ("t" + std::to_string(i) + ".wav"));
  EXPECT_EQ(jreq({{"action", "layer"}, {"name", "lay"}, {"file", (*dir / "three" / "*.wav").string()}}), past);
  EXPECT_EQ(jreq({{"action", "multi"}, {"loops", entries("m", clip, 3)}}), past);
  EXPECT_EQ(listed(), 4u);
  EXPECT_EQ(jreq({{"action", "play"}, {"name", "p4"}, {"file", clip}, {"volume", 0.01}}), "OK: play 'p4' started");
  EXPECT_EQ(jreq({{"action", "loop"}, {"name", "p5"}, {"file", clip}, {"volume", 0.01}}), "OK: loop 'p5' started");
  EXPECT_EQ(jreq({{"action", "play"}, {"name", "p6"}, {"file", clip}}), past);
  EXPECT_EQ(jreq({{"action", "rapid"}, {"name", "r"}, {"file", clip}, {"interval", 0.1}}), past);
  // Taking over a name takes over its place.
  EXPECT_EQ(jreq({{"action", "play"}, {"name", "e0"}, {"file", clip}, {"volume", 0.01}, {"replace", true}}),
            "OK: play 'e0' started");
  EXPECT_EQ(listed(), 6u);
  // Stopped tracks give their places back.
  EXPECT_EQ(jreq({{"action", "stop"}, {"name", "all"}}).rfind("OK", 0), 0u);
  EXPECT_TRUE(poll_until(
      [&] { return jreq({{"action", "plays"}, {"plays", entries("n", clip, 6)}}).find("Error") == std::string::npos; },
      3s, 100ms));
  EXPECT_EQ(listed(), 6u);
}

TEST_F(TrackLimit, ParallelRequestsCannotAllPassOneCheck) {
  const auto clip = tone("long.wav", 440.0, 20.0, 0.05);
  std::vector<std::string> replies(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < replies.size(); ++i)
    threads.emplace_back([&, i] {
      replies[i] = jreq({{"action", "plays"}, {"plays", entries("c" + std::to_string(i) + "_", clip, 2)}});
    });
  for (auto& t : threads) t.join();
  std::size_t whole = 0, refused = 0;
  for (const auto& r : replies) {
    if (r == "Error: too many tracks (8; limit 6)") {
      ++refused;
    } else {
      EXPECT_EQ(r.find("Error"), std::string::npos) << r;
      ++whole;
    }
  }
  EXPECT_EQ(whole, 3u);
  EXPECT_EQ(refused, 5u);
  EXPECT_EQ(listed(), 6u);
}

TEST_F(TrackLimit, RapidShotsTakePlacesAndLaterOnesAreSkippedAndLoggedOnce) {
  const fs::path log = error_log();
  const auto clip = tone("long.wav", 440.0, 20.0, 0.05);
  const auto shot = tone("shot.wav", 660.0, 3.0, 0.05);
  EXPECT_EQ(jreq({{"action", "plays"}, {"plays", entries("e", clip, 3)}}).find("Error"), std::string::npos);
  // The group (and its first shot) take the fourth place, its next two shots
  // the fifth and the last.
  EXPECT_EQ(jreq({{"action", "rapid"}, {"name", "r"}, {"file", shot}, {"interval", 0.1}, {"volume", 0.05}})
                .rfind("OK", 0),
            0u);
  const std::string skipped = "rapid 'r': shot skipped: Error: too many tracks (7; limit 6)";
  EXPECT_TRUE(poll_until([&] { return log_lines_with(log, skipped) > 0; }, 3s, 50ms));
  EXPECT_EQ(jreq({{"action", "play"}, {"name", "x"}, {"file", clip}}), "Error: too many tracks (7; limit 6)");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(log_lines_with(log, "shot skipped"), 1u) << "no shot ended, so one line";
  EXPECT_EQ(listed(), 4u);
}

}  // namespace
}  // namespace velmora::test
