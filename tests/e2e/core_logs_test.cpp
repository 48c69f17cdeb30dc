// The debug and error logs switched on and off through the real socket.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core_support.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

// Runs one fresh engine per test, switches its debug and error logs on and off over the socket,
// and compares the written files with the requests and replies that caused them. The message
// reader strips the time stamps, so whole logs can be compared as lists. A connection's closing
// lines are written after its last reply, so tests that need them poll the file, and tests that
// expect nothing more sleep first. Paths are pasted into the JSON without escaping and must
// therefore hold no quotes or backslashes.
std::string on_req(const std::string& action, const std::string& file) {
  return "{\"action\":\"" + action + "\",\"file\":\"" + file + "\"}";
}

// The messages of a log file, without their time stamps.
std::vector<std::string> messages(const std::filesystem::path& p) {
  std::vector<std::string> out;
  for (auto& l : read_lines(p)) {
    auto at = l.find("] ");
    // Text after the first "] " is the message: "[stamp] Debug logging stopped" gives "Debug
    // logging stopped". A line without that shape is the remainder of an entry that contained a
    // raw line feed, and is tagged so that a comparison shows the split.
    if (l.size() > 2 && l[0] == '[' && at != std::string::npos) {
      out.push_back(l.substr(at + 2));
    } else {
      out.push_back("<continued> " + l);
    }
  }
  return out;
}

// Waits until the file holds at least `n` lines (the connection's closing
// lines come after the last reply).
std::vector<std::string> messages_when(const std::filesystem::path& p, std::size_t n) {
  // Polls for about 4 s at most (400 times 10 ms). After that the caller gets whatever is there,
  // so its comparison fails with the real content in the message.
  for (int i = 0; i < 400; ++i) {
    auto m = messages(p);
    if (m.size() >= n) return m;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return messages(p);
}

class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    // A new engine for each test keeps the log switches of one test from leaking into the next.
    engine_ = std::make_unique<EngineProcess>();
    VELMORA_START_ENGINE(*engine_);
  }
  LineClient connect() {
    auto c = LineClient::connect(*engine_);
    EXPECT_TRUE(c.has_value());
    // A function that returns a value cannot use ASSERT, so a failed connection is recorded as a
    // failure and the test goes on with a default client.
    return c ? std::move(*c) : LineClient();
  }
  std::unique_ptr<EngineProcess> engine_;
};

TEST_F(Logs, DebugLogWithGivenPath) {
  auto path = (engine_->dir() / "debug.log").string();
  auto c = connect();
  std::string on = on_req("debug_on", path);
  EXPECT_EQ(c.request(on), "OK: debug logging enabled, writing to '" + path + "'");
  // The name and volume are there to show how present fields are printed, Some(...), next to the
  // absent ones, None.
  std::string named = "{\"action\":\"no_such\",\"name\":\"n1\",\"volume\":0.5}";
  EXPECT_EQ(c.request(named), "Error: unknown action 'no_such'");
  EXPECT_EQ(c.request("{\"action\":\"a\\nb\"}"), "Error: unknown action 'a\\nb'");
  EXPECT_EQ(c.request(req("debug_off")), "OK: debug logging disabled");
  EXPECT_EQ(c.request(req("after_off")), "Error: unknown action 'after_off'");

  // The log opens while debug_on is being handled, so that request is missing but its reply is
  // present. At the other end the debug_off request is logged and its reply is not, because the
  // log has stopped by then.
  std::vector<std::string> expected = {
      "Debug logging started, writing to: " + path,
      "engine -> client: OK: debug logging enabled, writing to '" + path + "'",
      "client -> engine: " + named,
      "handle_command: action='no_such', name=Some(\"n1\"), file=None, volume=Some(0.5), pan=None, pitch=None",
      "engine -> client: Error: unknown action 'no_such'",
      "client -> engine: {\"action\":\"a\\nb\"}",
      // The debug line carries the action unescaped: the entry spans two lines.
      "handle_command: action='a",
      "<continued> b', name=None, file=None, volume=None, pan=None, pitch=None",
      "engine -> client: Error: unknown action 'a\\nb'",
      "client -> engine: " + req("debug_off"),
      "handle_command: action='debug_off', name=None, file=None, volume=None, pan=None, pitch=None",
      "Debug logging stopped",
  };
  EXPECT_EQ(messages(path), expected);
}

TEST_F(Logs, DebugLogDefaultPath) {
  const std::string path = "/tmp/velmora_engine_debug.log";
  const velmora::test::FileIfNew written(path);
  // Other engines may share the default file: look for this run's marker.
  std::string marker = "marker_" + std::to_string(::getpid()) + "_" + std::to_string(std::rand());
  auto c = connect();
  EXPECT_EQ(c.request(req("debug_on")), "OK: debug logging enabled, writing to '" + path + "'");
  EXPECT_EQ(c.request("{\"action\":\"" + marker + "\"}"), "Error: unknown action '" + marker + "'");
  EXPECT_EQ(c.request(req("debug_off")), "OK: debug logging disabled");
  auto m = messages(path);
  auto has = [&](const std::string& s) { return std::find(m.begin(), m.end(), s) != m.end(); };
  EXPECT_TRUE(has("Debug logging started, writing to: " + path));
  EXPECT_TRUE(has("client -> engine: {\"action\":\"" + marker + "\"}"));
  EXPECT_TRUE(has("handle_command: action='" + marker + "', name=None, file=None, volume=None, pan=None, pitch=None"));
  EXPECT_TRUE(has("engine -> client: Error: unknown action '" + marker + "'"));
}

TEST_F(Logs, SecondDebugPathWhileOn) {
  auto first = (engine_->dir() / "one.log").string(), second = (engine_->dir() / "two.log").string();
  auto c = connect();
  c.request(on_req("debug_on", first));
  c.request(on_req("debug_on", second));
  c.request(req("in_second"));
  c.request(req("debug_off"));
  auto one = messages(first), two = messages(second);
  // Calling front() or back() on an empty vector is undefined, so an empty log must end the test
  // here.
  ASSERT_FALSE(one.empty());
  EXPECT_EQ(one.front(), "Debug logging started, writing to: " + first);
  // The first file ends with the handling of the request that replaces it: the reply no longer
  // goes there, and no stop message is written.
  EXPECT_EQ(one.back(), "handle_command: action='debug_on', name=None, file=Some(\"" + second +
                            "\"), volume=None, pan=None, pitch=None");
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(two.front(), "Debug logging started, writing to: " + second);
  EXPECT_EQ(two.back(), "Debug logging stopped");
  EXPECT_NE(std::find(two.begin(), two.end(), "client -> engine: " + req("in_second")), two.end());
}

TEST_F(Logs, ErrorLogCollectsErrorRepliesAndConnectionEvents) {
  auto path = (engine_->dir() / "error.log").string();
  {
    auto c = connect();
    EXPECT_EQ(c.request(on_req("error_log_on", path)), "OK: error logging enabled, writing to '" + path + "'");
    // Four lines in one write, one that succeeds and three that fail, to show which replies the
    // error log picks up.
    ASSERT_TRUE(c.send(req("vwav_debug_on") + "\n{}\n" + req("unknown_one") + "\n" + "{\"action\":\"two\\nlines\"}\n"));
    EXPECT_EQ(c.read_line(), "OK: vwav debug on");
    EXPECT_EQ(c.read_line(), "Error: invalid JSON - missing field `action`");
    EXPECT_EQ(c.read_line(), "Error: unknown action 'unknown_one'");
    EXPECT_EQ(c.read_line(), "Error: unknown action 'two\\nlines'");
    // The half-close gives the engine its end of input while replies can still be read; waiting
    // for the end of the stream then sees the engine close its side.
    c.shutdown_write();
    EXPECT_TRUE(c.at_eof());
  }
  // Neither OK reply appears here: the error log takes error replies and connection events only.
  std::vector<std::string> expected = {
      "Error logging started, writing to: " + path, "Error: invalid JSON - missing field `action`",
      "Error: unknown action 'unknown_one'",        "Error: unknown action 'two\\nlines'",
      "socket reader: EOF, closing connection",     "socket writer: channel closed, writer exiting",
      "socket handler: reader loop ended",
  };
  EXPECT_EQ(messages_when(path, expected.size()), expected);

  {
    auto c = connect();
    EXPECT_EQ(c.request(req("error_log_off")), "OK: error logging disabled");
    EXPECT_EQ(c.request(req("while_off")), "Error: unknown action 'while_off'");
  }
  // The closing lines of the second connection would come after its last reply. Absence cannot be
  // polled for, so they get time to show up if they are written at all.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto after = messages(path);
  std::string all;
  for (auto& l : after) all += l + "\n";
  // The 7 earlier lines plus the stop message make 8; a logged 'while_off' error or closing line
  // would raise the count.
  ASSERT_EQ(after.size(), expected.size() + 1) << all;
  EXPECT_EQ(after.back(), "Error logging stopped");
}

TEST_F(Logs, ErrorLogRecordsInvalidUtf8) {
  auto path = (engine_->dir() / "error.log").string();
  {
    auto c = connect();
    c.request(on_req("error_log_on", path));
  }
  {
    auto c = connect();
    // The byte 0xff never occurs in valid UTF-8. The good line ahead of it must still be answered
    // before the connection closes.
    ASSERT_TRUE(c.send(req("queued") + "\n\xff\n"));
    EXPECT_EQ(c.read_line(), "Error: unknown action 'queued'");
    EXPECT_TRUE(c.at_eof());
  }
  // Eight lines are the start message, three closing lines of the first connection, then the error
  // reply, the reader error and two closing lines of the second.
  auto m = messages_when(path, 8);
  EXPECT_NE(std::find(m.begin(), m.end(), "socket reader error: stream did not contain valid UTF-8"), m.end());
  EXPECT_NE(std::find(m.begin(), m.end(), "Error: unknown action 'queued'"), m.end());
  // The last connection's closing lines: its handler ends only after its
  // command task.
  auto last = [&](const std::string& s) {
    // The index is tested before it is decremented, so the body sees size - 1 down to 0 and the
    // unsigned value never wraps inside it.
    for (std::size_t i = m.size(); i-- > 0;)
      if (m[i] == s) return static_cast<long>(i);
    return -1L;
  };
  long reader_end = last("socket handler: reader loop ended");
  long writer_end = last("socket writer: channel closed, writer exiting");
  // The -1 for a missing message must be ruled out here, or it would pass the order check below. A
  // missing reader line fails that check by itself.
  EXPECT_GE(writer_end, 0);
  EXPECT_LT(writer_end, reader_end);
}

TEST_F(Logs, WriteErrorIsLoggedAndTheEngineGoesOn) {
  auto path = (engine_->dir() / "error.log").string();
  {
    auto c = connect();
    c.request(on_req("error_log_on", path));
  }
  // Whether a write fails depends on timing: the client must be gone while replies are still due.
  // Each round leaves up to 2000 replies unread, and rounds repeat until the error shows.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto c = connect();
    std::string many;
    for (int i = 0; i < 2000; ++i) many += req("w" + std::to_string(i)) + "\n";
    c.send(many);
    c.close();
    auto text = read_file(path);
    if (text.find("socket writer error: ") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_NE(read_file(path).find("socket writer error: "), std::string::npos) << read_file(path).substr(0, 2000);
  auto c = connect();
  EXPECT_EQ(c.request(req("alive")), "Error: unknown action 'alive'");
}

TEST_F(Logs, SwitchesOffWhileOffAndMissingDirectory) {
  auto c = connect();
  EXPECT_EQ(c.request(req("debug_off")), "OK: debug logging disabled");
  EXPECT_EQ(c.request(req("error_log_off")), "OK: error logging disabled");
  auto missing = (engine_->dir() / "no" / "such" / "e.log").string();
  // Both switches answer OK although the directory does not exist. The log text is simply lost,
  // and the check below shows that no directory is created for it.
  EXPECT_EQ(c.request(on_req("error_log_on", missing)), "OK: error logging enabled, writing to '" + missing + "'");
  EXPECT_EQ(c.request(on_req("debug_on", missing)), "OK: debug logging enabled, writing to '" + missing + "'");
  EXPECT_EQ(c.request(req("lost")), "Error: unknown action 'lost'");
  EXPECT_FALSE(file_exists(engine_->dir() / "no"));
  EXPECT_EQ(c.request(req("vwav_debug_on")), "OK: vwav debug on");
  EXPECT_EQ(c.request(req("vwav_debug_off")), "OK: vwav debug off");
  // Switching off twice gives the same reply as switching off once.
  EXPECT_EQ(c.request(req("vwav_debug_off")), "OK: vwav debug off");
}

TEST_F(Logs, LogStateIsSharedByAllConnections) {
  auto path = (engine_->dir() / "shared.log").string();
  // Both connections are open before the log is switched on, so b can only be logged if the state
  // belongs to the engine.
  auto a = connect();
  auto b = connect();
  EXPECT_EQ(a.request(on_req("debug_on", path)), "OK: debug logging enabled, writing to '" + path + "'");
  EXPECT_EQ(b.request(req("from_b")), "Error: unknown action 'from_b'");
  EXPECT_EQ(b.request(req("debug_off")), "OK: debug logging disabled");
  EXPECT_EQ(a.request(req("from_a_after")), "Error: unknown action 'from_a_after'");
  auto m = messages(path);
  EXPECT_NE(std::find(m.begin(), m.end(), "client -> engine: " + req("from_b")), m.end());
  EXPECT_EQ(std::find(m.begin(), m.end(), "client -> engine: " + req("from_a_after")), m.end());
  EXPECT_EQ(m.back(), "Debug logging stopped");
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

TEST_F(Logs, DebugLogShowsTheTrimmedRequestLine) {
  auto path = (engine_->dir() / "trim.log").string();
  auto c = connect();
  c.request(on_req("debug_on", path));
  // The three bytes after the request are U+3000, the ideographic space, so trimming has to cover
  // Unicode white space as well as tab, space and carriage return.
  ASSERT_TRUE(c.send(" \t" + req("padded") + " \xe3\x80\x80\r\n"));
  EXPECT_EQ(c.read_line(), "Error: unknown action 'padded'");
  c.request(req("debug_off"));
  auto m = messages(path);
  // The search compares whole messages, so any padding left in the logged line would make it fail.
  EXPECT_NE(std::find(m.begin(), m.end(), "client -> engine: " + req("padded")), m.end());
}

}  // namespace
}  // namespace velmora::test
