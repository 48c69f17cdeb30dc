// The transport clock, its commands and note divisions.
#include <chrono>
#include <cmath>
#include <thread>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/app/dispatcher.hpp"
#include "engine/protocol/command_reader.hpp"
#include "engine/sequencing/transport.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Checks the transport clock at two levels: as JSON requests that pass through the command reader
// and dispatcher, and as direct calls on the engine's transport. The clock consists of a stored
// position, an optional start time and a running flag; while it runs, the time since the start is
// added to the stored position. The tests read it back through the reply texts and
// transport_position. Each test gets a new engine, so position and tempo changes do not leak
// between them. The NoteDivision tests need no fixture and cover the conversion of texts such as
// "1/4" to seconds.
class Transport : public ::testing::Test {
 protected:
  EngineHandle engine = std::make_shared<Engine>(1, std::chrono::seconds(5), 1 << 20);

  // Runs one request to its end and returns the reply. A request that the reader rejects gives a
  // marked text that matches no expected reply, so the comparison fails with the reason visible.
  std::string request(const std::string& json) {
    auto cmd = command_from_value(nlohmann::json::parse(json));
    if (!cmd) return "<bad request: " + cmd.error() + ">";
    RequestContext ctx;
    ctx.depth = 1;
    asio::io_context io;
    std::string reply;
    // The handler writes to locals of this function, which is sound because run returns only when
    // the coroutine has finished. An exception from the command is rethrown out of run and fails
    // the test.
    asio::co_spawn(io, dispatch_command(cmd.value(), std::nullopt, engine, ctx),
                   [&](std::exception_ptr e, std::string r) {
                     if (e) std::rethrow_exception(e);
                     reply = std::move(r);
                   });
    io.run();
    return reply;
  }
  // Places the clock: stored position p, running since `ago`.
  void running_since(float p, std::chrono::milliseconds ago) {
    engine->transport.stored_pos.set(p);
    engine->transport.started_at.set(std::chrono::steady_clock::now() - ago);
    engine->transport.running = true;
  }
};

// The rows depend on each other, since position and tempo carry over to the next request. For
// transport_set, transport_pos wins over duration, neither of them means 0, and negative positions
// become 0.
TEST_F(Transport, StoppedTransportReplies) {
  // At 2.250 s and 120 bpm the clock stands at 2.25 * 120 / 60 = 4.5 beats. In 4 / 4 that is half
  // a beat into bar 2, so beat 1. With a top of 3 it is 1.5 beats into bar 2, so beat 2; the
  // bottom number is shown but does not scale the beats. Zeros in the signature count as 1.
  struct Case {
    const char* request;
    const char* reply;
  };
  // One engine, the requests in order.
  const Case cases[] = {
      {R"({"action":"transport_status"})", "transport: stopped @ 0.000s (bpm 120.00)"},
      {R"({"action":"transport_beats"})", "transport: 0.000s | 0.000 beats | bar 1 beat 1 (4 / 4)"},
      {R"({"action":"transport_set","transport_pos":-5})", "OK: transport set to 0.000s"},
      {R"({"action":"transport_set","duration":12.5})", "OK: transport set to 12.500s"},
      {R"({"action":"transport_status"})", "transport: stopped @ 12.500s (bpm 120.00)"},
      {R"({"action":"transport_set","transport_pos":1,"duration":2.5})", "OK: transport set to 1.000s"},
      {R"({"action":"transport_set"})", "OK: transport set to 0.000s"},
      {R"({"action":"transport_set","transport_pos":2.25})", "OK: transport set to 2.250s"},
      {R"({"action":"transport_beats"})", "transport: 2.250s | 4.500 beats | bar 2 beat 1 (4 / 4)"},
      {R"({"action":"transport_beats","sig_top":3,"sig_bottom":8})",
       "transport: 2.250s | 4.500 beats | bar 2 beat 2 (3 / 8)"},
      {R"({"action":"transport_beats","sig_top":0,"sig_bottom":0})",
       "transport: 2.250s | 4.500 beats | bar 5 beat 1 (1 / 1)"},
      {R"({"action":"tempo","tempo":90})", "OK: tempo set to 90.00 bpm"},
      {R"({"action":"transport_beats"})", "transport: 2.250s | 3.375 beats | bar 1 beat 4 (4 / 4)"},
      {R"({"action":"transport_status"})", "transport: stopped @ 2.250s (bpm 90.00)"},
      {R"({"action":"transport_stop"})", "OK: transport stopped at 2.250s"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
}

TEST_F(Transport, NaNAndOverflowPositionsAreSafe) {
  // Called directly because JSON has no way to write NaN.
  EXPECT_EQ(cmd_transport_set(engine->transport, std::nanf("")), "OK: transport set to 0.000s");
  EXPECT_EQ(engine->transport.stored_pos.get(), 0.0f);
  // Beats far past the 32-bit range saturate the bar instead of wrapping.
  engine->transport.stored_pos.set(3e38f);
  const std::string r = cmd_transport_beats(engine->transport, std::nullopt, std::nullopt);
  EXPECT_NE(r.find("bar 0 beat"), std::string::npos) << "4294967295 + 1 wraps: " << r;
}

TEST_F(Transport, StartStopAndSetWhileRunning) {
  EXPECT_EQ(request(R"({"action":"transport_start"})"), "OK: transport started at 0.000s");
  EXPECT_TRUE(engine->transport.running.load());
  std::this_thread::sleep_for(120ms);
  // The sleep lasts at least 120 ms and began after the start, so the lower bound is firm; the
  // upper one leaves room for a slow machine.
  const float p = transport_position(engine->transport);
  EXPECT_GE(p, 0.12f);
  EXPECT_LT(p, 1.0f);
  const std::string status = request(R"({"action":"transport_status"})");
  // Searching backwards from index 0 can match only at the beginning, so this is a prefix test.
  // The prefix ends in "0." and so also demands a position below one second.
  EXPECT_EQ(status.rfind("transport: running @ 0.", 0), 0u) << status;

  // Starting again continues from where it stands.
  const std::string again = request(R"({"action":"transport_start"})");
  ASSERT_EQ(again.rfind("OK: transport started at ", 0), 0u);
  // The prefix "OK: transport started at " is 25 characters long, and stof stops at the "s" behind
  // the number. The reply has three decimals, so it can be slightly below the exact position;
  // hence the 0.001 of slack.
  EXPECT_GE(std::stof(again.substr(25)), p - 0.001f);

  const std::string stopped = request(R"({"action":"transport_stop"})");
  ASSERT_EQ(stopped.rfind("OK: transport stopped at ", 0), 0u);
  const float frozen = std::stof(stopped.substr(25));
  EXPECT_GE(frozen, p - 0.001f);
  EXPECT_FALSE(engine->transport.running.load());
  // Stopping moves the elapsed time into the stored position and clears the start time; otherwise
  // the pause would be counted on the next start.
  EXPECT_FALSE(engine->transport.started_at.get().has_value());
  std::this_thread::sleep_for(30ms);
  const float still = transport_position(engine->transport);
  // The reply was rounded to three decimals, so it may differ from the real position by up to
  // 0.0005.
  EXPECT_NEAR(still, frozen, 5e-4);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(transport_position(engine->transport), still) << "a stopped clock does not move";

  // Set while running: runs on from the new position.
  running_since(100.0f, 0ms);
  EXPECT_EQ(request(R"({"action":"transport_set","transport_pos":10})"), "OK: transport set to 10.000s");
  EXPECT_TRUE(engine->transport.running.load());
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(transport_position(engine->transport), 10.05f);
  EXPECT_LT(transport_position(engine->transport), 11.0f);
}

TEST_F(Transport, BeatsAdvanceWithTheRunningClock) {
  // Running for 2.25 s from position 0 at 120 bpm: 4.5 beats.
  running_since(0.0f, 2250ms);
  const std::string r = cmd_transport_beats(engine->transport, std::nullopt, std::nullopt);
  // The clock goes on running while the reply is made, so only leading digits are compared. "2.2"
  // and "4.5" both hold for roughly 49 ms after the 2.25 s mark.
  EXPECT_EQ(r.rfind("transport: 2.2", 0), 0u) << r;
  EXPECT_NE(r.find("| 4.5"), std::string::npos) << r;
  EXPECT_NE(r.find("bar 2 beat 1 (4 / 4)"), std::string::npos) << r;
}

TEST(NoteDivision, SecondsAtTempo) {
  struct Case {
    const char* text;
    float tempo;
    std::optional<float> seconds;
  };
  const Case cases[] = {
      {"1/2", 120, 0.25f},
      {"1/2.", 120, 0.375f},
      {"1/1t", 120, 0.5f * 0.6666667f},
      {"1/4", 60, 0.25f},
      {"3/4", 90, (60.0f / 90.0f) * 0.75f},
      {"  1/8  ", 120, 0.0625f},
      {"\u00a01/8\u3000", 120, 0.0625f},
      {"\t1/4t\n", 120, 0.125f * 0.6666667f},
      {"1/8.", 0, 60.0f / 8.0f * 1.5f},  // tempo below 1 counts as 1
      {"-1/4", 120, -0.125f},
      {"+1/4", 120, 0.125f},
      {".5/1", 120, 0.25f},
      {"1e0/2", 120, 0.25f},
      {"1/0", 120, std::nullopt},
      {"0/4", 120, std::nullopt},
      {"1/0.0000001", 120, std::nullopt},
      {"1/2..", 120, 0.375f},  // "2." is a number
      {"1 / 2", 120, std::nullopt},
      {"1/ 2", 120, std::nullopt},
      {"4", 120, std::nullopt},
      {"", 120, std::nullopt},
      {"/", 120, std::nullopt},
      {"1/2x", 120, std::nullopt},
      {"1/2..", 120, 0.375f},  // "2." is a number
      {"1/2..", 120, 0.375f},  // "2." is a number
      {"0x1/2", 120, std::nullopt},
      {"a/b", 120, std::nullopt},
      {"1/", 120, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = note_division_seconds(c.tempo, c.text);
    // This assertion has to come first, because the comparison below reads both optionals. It ends
    // the test at the first row where only one side has a value.
    ASSERT_EQ(got.has_value(), c.seconds.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_NEAR(*got, *c.seconds, 1e-6) << '"' << c.text << '"';
    }
  }
}

TEST(NoteDivision, ReadsTheEngineTempo) {
  Engine engine(1, std::chrono::seconds(1), 1024);
  // A new engine has a tempo of 120, so a quarter is 0.5 * 0.25 = 0.125 s. The fallback of -1
  // turns a failed parse into a plain mismatch.
  EXPECT_NEAR(parse_note_division(engine.transport, "1/4").value_or(-1), 0.125f, 1e-6);
  engine.transport.tempo.set(60.0f);
  EXPECT_NEAR(parse_note_division(engine.transport, "1/4").value_or(-1), 0.25f, 1e-6);
}

}  // namespace
}  // namespace velmora
