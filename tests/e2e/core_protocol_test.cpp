// The line protocol through the real engine and its socket, on a Unix socket
// and on TCP alike.
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "core_support.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

// One engine per stream kind, shared by the tests of this file.
class Protocol : public ::testing::TestWithParam<Listen> {
 protected:
  static inline std::map<Listen, std::unique_ptr<EngineProcess>> engines_;

  static void TearDownTestSuite() { engines_.clear(); }

  void SetUp() override {
    auto& e = engines_[GetParam()];
    if (!e || !e->running()) {
      EngineOptions o;
      o.listen = GetParam();
      e = std::make_unique<EngineProcess>(o);
      auto outcome = e->start();
      if (outcome == StartOutcome::NoOutput) GTEST_SKIP() << "no audio output reachable: " << e->describe();
      ASSERT_EQ(outcome, StartOutcome::Ready) << e->describe();
    }
    engine_ = e.get();
  }

  LineClient connect() {
    auto c = LineClient::connect(*engine_);
    EXPECT_TRUE(c.has_value()) << engine_->describe();
    return c ? std::move(*c) : LineClient();
  }

  // Reads `n` reply lines.
  std::vector<std::string> read_lines_from(LineClient& c, std::size_t n, Millis deadline = 20s) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < n; ++i) {
      auto l = c.read_line(deadline);
      if (!l) break;
      out.push_back(*l);
    }
    return out;
  }

  EngineProcess* engine_ = nullptr;
};

TEST_P(Protocol, TwoRequestsInOneWrite) {
  auto c = connect();
  ASSERT_TRUE(c.send(req("vwav_debug_on") + "\n" + req("first_unknown") + "\n"));
  EXPECT_EQ(c.read_line(), "OK: vwav debug on");
  EXPECT_EQ(c.read_line(), unknown("first_unknown"));
}

TEST_P(Protocol, CarriageReturnLineFeedIsLikeLineFeed) {
  auto c = connect();
  ASSERT_TRUE(c.send(req("crlf_one") + "\r\n" + req("vwav_debug_off") + "\r\n"));
  EXPECT_EQ(c.read_line(), unknown("crlf_one"));
  EXPECT_EQ(c.read_line(), "OK: vwav debug off");
}

TEST_P(Protocol, BlankLinesGetNoReplyAndShiftNothing) {
  auto c = connect();
  ASSERT_TRUE(
      c.send("\n   \t \n\r\n" + req("after_blanks") + "\n\xe3\x80\x80\xc2\xa0\n \t\n" + req("second") + "\n\n"));
  c.shutdown_write();
  EXPECT_EQ(c.read_line(), unknown("after_blanks"));
  EXPECT_EQ(c.read_line(), unknown("second"));
  EXPECT_TRUE(c.at_eof()) << "no reply for blank lines";
}

TEST_P(Protocol, LastLineWithoutLineFeedThenHalfClose) {
  auto c = connect();
  ASSERT_TRUE(c.send(req("one") + "\n" + req("no_line_feed")));
  c.shutdown_write();
  EXPECT_EQ(c.read_line(), unknown("one"));
  EXPECT_EQ(c.read_line(), unknown("no_line_feed"));
  EXPECT_TRUE(c.at_eof());
}

TEST_P(Protocol, SurroundingWhiteSpaceIsTrimmed) {
  auto c = connect();
  ASSERT_TRUE(c.send(" \t" + req("padded") + "\xe2\x80\x83 \n"));
  EXPECT_EQ(c.read_line(), unknown("padded"));
}

TEST_P(Protocol, InvalidUtf8StopsReadingButQueuedLinesAreAnswered) {
  auto c = connect();
  ASSERT_TRUE(
      c.send(req("before_a") + "\n" + req("before_b") + "\n{\"action\":\"bad\xff\xfe\"}\n" + req("after") + "\n"));
  EXPECT_EQ(c.read_line(), unknown("before_a"));
  EXPECT_EQ(c.read_line(), unknown("before_b"));
  EXPECT_TRUE(c.at_eof()) << "the engine must stop at the invalid line and close";
}

TEST_P(Protocol, InvalidUtf8WithoutLineFeedAtEndOfStream) {
  auto c = connect();
  ASSERT_TRUE(c.send(req("kept") + "\n\xc3"));
  c.shutdown_write();
  EXPECT_EQ(c.read_line(), unknown("kept"));
  EXPECT_TRUE(c.at_eof());
}

TEST_P(Protocol, TwoThousandRequestsWrittenBeforeAnyReplyIsRead) {
  auto c = connect();
  std::string all;
  constexpr int kCount = 2000;
  for (int i = 0; i < kCount; ++i) all += req("r" + std::to_string(i)) + "\n";
  // Written from another thread, so a stalled reader cannot hang the test.
  bool sent = false;
  std::thread writer([&] { sent = c.send(all); });
  writer.join();
  ASSERT_TRUE(sent);
  c.shutdown_write();
  auto lines = read_lines_from(c, kCount);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) ASSERT_EQ(lines[i], unknown("r" + std::to_string(i))) << "reply " << i;
  EXPECT_TRUE(c.at_eof());
}

TEST_P(Protocol, JsonAndCommandErrors) {
  struct Case {
    std::string line;
    std::string reply;
  } cases[] = {
      {"{}", "Error: invalid JSON - missing field `action`"},
      {"{\"name\":\"x\"}", "Error: invalid JSON - missing field `action`"},
      {"{\"action\":\"x\"}{", "Error: invalid JSON - trailing characters at line 1 column 15"},
      {"{\"action\":\"x\"} 5", "Error: invalid JSON - trailing characters at line 1 column 16"},
      {"hello", "Error: invalid JSON - expected value at line 1 column 1"},
      {"[\"vwav_debug_on\"]", "OK: vwav debug on"},
      {"{\"action\":\"vwav_debug_on\",\"no_such_field\":[1,{\"x\":null}]}", "OK: vwav debug on"},
      {"{\"action\":null}", "Error: invalid JSON - invalid type: null, expected a string"},
      {"{\"Action\":\"vwav_debug_on\"}", "Error: invalid JSON - missing field `action`"},
      {"42", "Error: invalid JSON - invalid type: integer `42`, expected struct Command"},
  };
  auto c = connect();
  for (auto& k : cases) EXPECT_EQ(c.request(k.line), k.reply) << k.line;
  // Type errors of the Command reader carry no position.
  auto typed = c.request("{\"action\":5}");
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(typed->rfind("Error: invalid JSON - invalid type: ", 0), 0u) << *typed;
  EXPECT_EQ(typed->find(" at line "), std::string::npos) << *typed;
  // The connection goes on after every error.
  EXPECT_EQ(c.request(req("still_here")), unknown("still_here"));
}

TEST_P(Protocol, Nesting127IsAccepted128IsNot) {
  auto nested = [](int arrays) {
    // The object is one level; the arrays under an ignored key the rest.
    return "{\"action\":\"deep\",\"ignored\":" + std::string(static_cast<std::size_t>(arrays), '[') +
           std::string(static_cast<std::size_t>(arrays), ']') + "}";
  };
  auto c = connect();
  EXPECT_EQ(c.request(nested(126)), unknown("deep")) << "127 levels";
  auto too_deep = c.request(nested(127));
  ASSERT_TRUE(too_deep.has_value());
  EXPECT_EQ(too_deep->rfind("Error: invalid JSON - recursion limit exceeded at line 1 column ", 0), 0u) << *too_deep;
  auto way_too_deep = c.request(nested(100000));
  ASSERT_TRUE(way_too_deep.has_value());
  EXPECT_EQ(way_too_deep->rfind("Error: invalid JSON - recursion limit exceeded", 0), 0u) << *way_too_deep;
  EXPECT_EQ(c.request(req("after_deep")), unknown("after_deep"));
}

TEST_P(Protocol, ReplyWithLineFeedIsEscaped) {
  auto c = connect();
  // The unknown-action reply carries the action text as received.
  EXPECT_EQ(c.request("{\"action\":\"a\\nb\"}"), "Error: unknown action 'a\\nb'");
  // Every other control character goes out as \u00XX, so no reply can move
  // a terminal's cursor or forge a line.
  EXPECT_EQ(c.request("{\"action\":\"cr\\rstays\"}"), "Error: unknown action 'cr\\u000dstays'");
  EXPECT_EQ(c.request(req("next")), unknown("next"));
}

TEST_P(Protocol, RequestLineOverSixteenMebibytes) {
  constexpr std::size_t kLimit = 16u * 1024 * 1024;
  auto c = connect();
  // Exactly at the limit: still a request.
  std::string head = "{\"action\":\"big\",\"pad\":\"";
  std::string tail = "\"}";
  std::string at_limit = head + std::string(kLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(at_limit.size(), kLimit);
  std::string over = at_limit;
  over.insert(head.size(), "a");
  bool sent = false;
  std::thread writer([&] { sent = c.send(at_limit + "\n" + over + "\n" + req("after_long") + "\n"); });
  auto first = c.read_line(60s);
  auto second = c.read_line(60s);
  auto third = c.read_line(60s);
  writer.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(first, unknown("big"));
  EXPECT_EQ(second, "Error: request line too long");
  EXPECT_EQ(third, unknown("after_long"));
}

TEST_P(Protocol, OverlongLineWithoutLineFeedThenHalfClose) {
  auto c = connect();
  std::string huge(17u * 1024 * 1024, 'x');
  bool sent = false;
  std::thread writer([&] {
    sent = c.send(req("first") + "\n" + huge);
    c.shutdown_write();
  });
  EXPECT_EQ(c.read_line(30s), unknown("first"));
  writer.join();
  ASSERT_TRUE(sent);
  // The last line is a request even without its line feed.
  EXPECT_EQ(c.read_line(30s), "Error: request line too long");
  EXPECT_TRUE(c.at_eof(30s));
  EXPECT_TRUE(engine_->running());
}

TEST_P(Protocol, ConnectionsAreIndependent) {
  constexpr int kClients = 16;
  std::vector<LineClient> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(connect());
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < kClients; ++i)
      ASSERT_TRUE(clients[i].send(req("c" + std::to_string(i) + "_" + std::to_string(round)) + "\n"));
  }
  for (int i = kClients - 1; i >= 0; --i) {
    for (int round = 0; round < 5; ++round)
      EXPECT_EQ(clients[i].read_line(), unknown("c" + std::to_string(i) + "_" + std::to_string(round)));
  }
}

TEST_P(Protocol, SilentClientLeavesTheListenerUnaffected) {
  {
    auto idle = connect();
    ASSERT_TRUE(idle.is_open());
  }
  {
    auto half = connect();
    half.shutdown_write();
    EXPECT_TRUE(half.at_eof());
  }
  auto c = connect();
  EXPECT_EQ(c.request(req("next_client")), unknown("next_client"));
}

TEST_P(Protocol, PeerThatGoesAwayDoesNotEndTheEngine) {
  for (int round = 0; round < 5; ++round) {
    auto c = connect();
    std::string many;
    for (int i = 0; i < 300; ++i) many += req("gone" + std::to_string(i)) + "\n";
    ASSERT_TRUE(c.send(many));
    c.close();  // never reads a reply
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(engine_->running()) << engine_->describe();
  auto c = connect();
  EXPECT_EQ(c.request(req("survivor")), unknown("survivor"));
}

// A client that sends a slow request and 500 more behind it, then goes away:
// the reply to the first cannot be written, and the lines still queued are
// dropped (a few may run while that write is under way), not run to the end.
TEST_P(Protocol, LinesQueuedBehindAFailedWriteAreNotRun) {
  {
    auto c = connect();
    ASSERT_TRUE(c.request("{\"action\":\"tempo\",\"tempo\":100}"));
  }
  {
    auto c = connect();
    std::string many = "{\"action\":\"wait\",\"wait\":0.3}\n";
    // Tempos 150.0, 150.2, ... 249.8: the last one run tells how many ran.
    for (int i = 0; i < 500; ++i)
      many += "{\"action\":\"tempo\",\"tempo\":" + std::to_string(150 + i / 5) + "." + std::to_string(i % 5 * 2) + "}\n";
    ASSERT_TRUE(c.send(many));
    c.close();  // before the first reply
  }
  std::this_thread::sleep_for(800ms);
  auto c = connect();
  const auto status = c.request(req("transport_status"));
  ASSERT_TRUE(status);
  const auto at = status->find("bpm ");
  ASSERT_NE(at, std::string::npos) << *status;
  const double bpm = std::stod(status->substr(at + 4));
  if (GetParam() == Listen::Tcp) {
    // The first write after the peer's close can still be taken by the
    // system; a later one fails.
    EXPECT_LT(bpm, 170) << "100 or more of the lines queued behind the failed write ran: " << *status;
    EXPECT_TRUE(bpm == 100 || bpm >= 150) << *status;
  } else {
    EXPECT_EQ(bpm, 100) << "a line queued behind the failed write ran: " << *status;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Protocol, ::testing::Values(Listen::PrivateUnix, Listen::Tcp),
                         [](const auto& info) { return info.param == Listen::Tcp ? "Tcp" : "Unix"; });

}  // namespace
}  // namespace velmora::test
