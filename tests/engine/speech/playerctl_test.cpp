// The media-player control through a fake playerctl: the argument vectors,
// the volume forms, status with its partial failures, a missing program and
// one that hangs.
#include "engine/speech/playerctl.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "fake_programs.hpp"

namespace velmora {
namespace {

using Runs = std::vector<std::vector<std::string>>;

// Drives cmd_spotify against a shell script that stands in for playerctl. The script appends its
// arguments to a log and takes its answer from FAKE_PC_ environment variables, so a test sets
// variables, sends a subcommand, then compares the reply and the logged runs. The log grows over a
// whole test, which lets one comparison at the end prove both the order and the number of runs.
// Nothing here needs a real player.
class Playerctl : public ::testing::Test {
 protected:
  void SetUp() override {
    programs.playerctl = test::write_program(dir, "playerctl", test::kFakePlayerctl).string();
    env.set("FAKE_LOG", log.string());
  }
  // A missing subcommand is passed on as an empty string. Each call has its own io_context and
  // blocks until the reply is there, so runs in the log never overlap.
  std::string spotify(std::optional<std::string> sub, std::optional<float> volume = std::nullopt) {
    asio::io_context io;
    std::string reply;
    asio::co_spawn(io, cmd_spotify(programs, pool, sub.value_or(""), volume), [&](std::exception_ptr e, std::string r) {
      if (e) std::rethrow_exception(e);
      reply = std::move(r);
    });
    io.run();
    return reply;
  }
  Runs runs() { return test::logged_runs(log); }

  test::TempDir dir{"velmora-pc"};
  // Initialised from dir, so it has to be declared after it.
  std::filesystem::path log = dir / "log";
  test::ScopedEnv env;
  ExternalPrograms programs;
  BlockingPool pool{2};
};

// Subcommands are matched without regard to case, and some are translated: "toggle" runs
// play-pause and "prev" runs previous.
TEST_F(Playerctl, SimpleSubcommands) {
  struct Case {
    const char* sub;
    const char* arg;
    const char* reply;
  };
  const Case cases[] = {
      {"play", "play", "OK: Spotify playing"},
      {"PLAY", "play", "OK: Spotify playing"},
      {"pause", "pause", "OK: Spotify paused"},
      {"toggle", "play-pause", "OK: Spotify toggled play/pause"},
      {"next", "next", "OK: Spotify next track"},
      {"prev", "previous", "OK: Spotify previous track"},
      {"Previous", "previous", "OK: Spotify previous track"},
  };
  Runs want;
  for (const auto& c : cases) {
    EXPECT_EQ(spotify(c.sub), c.reply) << c.sub;
    want.push_back({"-p", "spotify", c.arg});
  }
  // Comparing the full list also catches a subcommand that starts the program twice.
  EXPECT_EQ(runs(), want);
}

TEST_F(Playerctl, UnsupportedAndMissingSubcommandsRunNothing) {
  EXPECT_EQ(spotify(std::nullopt), "Error: spotify requires a subcommand (play|pause|toggle|next|prev|status|volume)");
  EXPECT_EQ(spotify("stop"), "Error: unsupported spotify command 'stop'");
  // The leading space is not trimmed, so this is a different word from "play".
  EXPECT_EQ(spotify(" play"), "Error: unsupported spotify command ' play'");
  EXPECT_TRUE(runs().empty());
}

TEST_F(Playerctl, SettingTheVolume) {
  struct Case {
    float volume;
    const char* level;
    const char* reply;
  };
  const Case cases[] = {
      {0.25f, "0.250", "OK: Spotify volume set to 25%"},   {80.0f, "0.800", "OK: Spotify volume set to 80%"},
      {250.0f, "1.000", "OK: Spotify volume set to 100%"}, {-0.5f, "0.000", "OK: Spotify volume set to 0%"},
      {1.0f, "1.000", "OK: Spotify volume set to 100%"},
  };
  Runs want;
  for (const auto& c : cases) {
    EXPECT_EQ(spotify("volume", c.volume), c.reply) << c.volume;
    want.push_back({"-p", "spotify", "volume", c.level});
  }
  EXPECT_EQ(runs(), want);
}

TEST_F(Playerctl, ReadingTheVolume) {
  env.set("FAKE_PC_volume", "0.42");
  EXPECT_EQ(spotify("volume"), "Spotify volume: 42%");
  // A plain volume query does not limit what the player reports, so 1.5 is shown as 150%. Text
  // that is no number is shown as it came.
  env.set("FAKE_PC_volume", "1.5");
  EXPECT_EQ(spotify("volume"), "Spotify volume: 150%");
  env.set("FAKE_PC_volume", "loud");
  EXPECT_EQ(spotify("volume"), "Spotify volume: loud");
  EXPECT_EQ(runs(), (Runs{{"-p", "spotify", "volume"}, {"-p", "spotify", "volume"}, {"-p", "spotify", "volume"}}));
}

TEST_F(Playerctl, Status) {
  env.set("FAKE_PC_status", " Playing ");
  env.set("FAKE_PC_metadata", " Song | Band ");
  env.set("FAKE_PC_volume", "0.5");
  EXPECT_EQ(spotify("status"), "Spotify status: state=Playing track='Song' artist='Band' volume=50%");
  // Status takes three separate runs in this order. Title and artist come from one run and are
  // split at the bar, then trimmed.
  EXPECT_EQ(runs(), (Runs{{"-p", "spotify", "status"},
                          {"-p", "spotify", "metadata", "--format", "{{xesam:title}}|{{xesam:artist}}"},
                          {"-p", "spotify", "volume"}}));
  // Failing metadata leaves track and artist empty; a failing volume shows unknown.
  env.set("FAKE_PC_metadata", "fail:No player");
  env.set("FAKE_PC_volume", "fail:No player");
  EXPECT_EQ(spotify("status"), "Spotify status: state=Playing track='' artist='' volume=unknown");
  // Without a bar the whole text is the title. A volume of 7 is limited to 100% here, unlike in
  // the plain volume query.
  env.set("FAKE_PC_metadata", "Only a title");
  env.set("FAKE_PC_volume", "7");
  EXPECT_EQ(spotify("status"), "Spotify status: state=Playing track='Only a title' artist='' volume=100%");
  // The state is the one part that status cannot do without: its failure replaces the whole reply.
  env.set("FAKE_PC_status", "fail:No players found");
  EXPECT_EQ(spotify("status"), "Error: playerctl -p spotify status failed: No players found");
}

TEST_F(Playerctl, FailuresNameTheArguments) {
  env.set("FAKE_PC_pause", "fail:  Could not pause  ");
  EXPECT_EQ(spotify("pause"), "Error: playerctl -p spotify pause failed: Could not pause");
  programs.playerctl = (dir / "not-installed").string();
  for (const char* sub : {"play", "status", "volume"})
    EXPECT_EQ(spotify(sub), "Error: playerctl not found; install playerctl for Spotify control") << sub;
  // The subcommand is checked before the program is started, so a missing program does not change
  // this error.
  EXPECT_EQ(spotify("stop"), "Error: unsupported spotify command 'stop'");
}

TEST_F(Playerctl, NotFoundThroughTheSearchPath) {
  programs.playerctl = "playerctl";
  // The directory "empty" does not exist, so the search for the bare name finds nothing.
  env.set("PATH", (dir / "empty").string());
  EXPECT_EQ(spotify("next"), "Error: playerctl not found; install playerctl for Spotify control");
  // Only the test directory is searched now, for the script's own tools too. Where tr is not built
  // into the shell, the script cannot form the variable name and prints an empty line, which is
  // enough for "next".
  env.set("PATH", dir.path().string());
  EXPECT_EQ(spotify("next"), "OK: Spotify next track");
}

TEST_F(Playerctl, AHangingRunIsKilledAtTheDeadline) {
  programs.playerctl_timeout = std::chrono::seconds(1);
  env.set("FAKE_PC_play", "hang");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(spotify("play"), "Error: playerctl -p spotify play failed: timed out after 1 s");
  // The script would sleep for 60 s, so a reply within 5 s shows that the run was cut off and not
  // waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace velmora
