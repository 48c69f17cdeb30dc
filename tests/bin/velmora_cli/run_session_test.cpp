/*
 * Tests session mode inside the test process: the word splitter and the JSON line parser alone,
 * then whole sessions against a FakeEngine over both transports. The fixture writes the input to a
 * file, passes a small fake grammar as the parser hook and collects both output streams as
 * strings. The engine's record shows which requests were sent, the streams show the replies and
 * errors. Sessions are expected to handle lines in order over one connection and to go on after a
 * bad line.
 */
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "bin/velmora_cli/run.hpp"
#include "bin/velmora_cli/session_line.hpp"
#include "bin/velmora_cli/session_mode.hpp"
#include "run_fake_engine.hpp"
#include "support/temp_dir.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeEngine;
namespace fs = std::filesystem;

// ------------------------------------------------------------ splitter

TEST(SplitShellWords, PosixQuotingTable) {
  using Words = std::vector<std::string>;
  struct Case {
    std::string line;
    Words words;
  };
  // A "#" starts a comment only where a word would begin, so "a#b" stays whole and a quoted "#" is
  // plain text. In double quotes the backslash goes before a quote, a backslash or a dollar sign
  // but stays in "\n". Touching pieces join, as in 'it'\''s' for "it's", and empty quotes give an
  // empty word. Variables, wildcards and backquotes are not expanded.
  const Case cases[] = {
      {"play a b.wav", {"play", "a", "b.wav"}},
      {"  play\t a  ", {"play", "a"}},
      {"status # ask the engine", {"status"}},
      {"# only a comment", {}},
      {"a#b c", {"a#b", "c"}},
      {"speak n 'hello world'", {"speak", "n", "hello world"}},
      {R"(speak n "say \"hi\" \\ \$x \n")", {"speak", "n", R"(say "hi" \ $x \n)"}},
      {R"(a\ b c\'d)", {"a b", "c'd"}},
      {R"('it'\''s')", {"it's"}},
      {R"(x "" '')", {"x", "", ""}},
      {R"(no $HOME ~ *.wav `cmd`)", {"no", "$HOME", "~", "*.wav", "`cmd`"}},
      {"volume-all -6", {"volume-all", "-6"}},
      {"caf\xc3\xa9 \"\xc3\xa9t\xc3\xa9\"", {"caf\xc3\xa9", "\xc3\xa9t\xc3\xa9"}},
      {"'#not' \"#comment\" x", {"#not", "#comment", "x"}},
  };
  for (const Case& c : cases) {
    auto got = split_session_words(c.line);
    // Stops at the first failure, because value() below needs a successful result.
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.error();
    EXPECT_EQ(got.value(), c.words) << c.line;
  }
}

TEST(SplitShellWords, UnterminatedQuotesFail) {
  // In the third line the backslash escapes the last quote, so the quoted part stays open. The
  // fourth ends in a lone backslash with nothing to escape.
  for (std::string line : {R"(speak n "hello)", "speak n 'hello", R"(a "b\")", "a\\"}) {
    auto got = split_session_words(line);
    ASSERT_FALSE(got.ok()) << line;
    EXPECT_FALSE(got.error().empty());
  }
}

TEST(ParseJsonLine, OneValueOnly) {
  EXPECT_TRUE(std::holds_alternative<json>(parse_json_line(R"({ "name" : "a" , "action" : "play" }  )")));
  // A trailing comma, stray text, a second object, a cut-off object and a missing value: one line
  // must hold exactly one complete value.
  for (std::string bad : {R"({"a":1,})", R"({"a":1} x)", R"({"a":1}{"b":2})", "{", R"({"a":})"}) {
    auto got = parse_json_line(bad);
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << bad;
    // The message is shown to users, so the JSON library's own "[json.exception" prefix must be
    // gone.
    EXPECT_EQ(std::get<std::string>(got).find("[json.exception"), std::string::npos);
  }
  // Deep nesting is refused rather than recursed into.
  std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced, so this is valid JSON and its depth of 100,000 alone is the reason
  // to refuse it.
  auto got = parse_json_line(deep);
  ASSERT_TRUE(std::holds_alternative<std::string>(got));
  EXPECT_FALSE(std::get<std::string>(got).empty());
  // Brackets inside strings do not count.
  std::string strings = "{\"a\":\"" + std::string(1000, '[') + "\"}";
  EXPECT_TRUE(std::holds_alternative<json>(parse_json_line(strings)));
}

// ------------------------------------------------------------ session runs

// A session-line parser standing in for the real grammar: a few commands,
// with the words it was given recorded.
struct FakeGrammar {
  std::mutex mu;
  // Holds just the lines that went to the grammar, and keeps growing over several runs in one
  // test.
  std::vector<std::vector<std::string>> seen;

  ParseSessionLineHook hook() {
    // The hook keeps a pointer to this object, so the grammar must outlive the session. The
    // program's name is words[0] and the command words[1]. An unknown command fails here, at
    // parsing, while "stop" and "session" parse and then fail when their step is run, which lets
    // the tests tell the two kinds of error apart.
    return [this](std::vector<std::string> words) -> std::variant<BuildStep, SessionLineError> {
      {
        std::lock_guard lock(mu);
        seen.push_back(words);
      }
      const std::string cmd = words.size() > 1 ? words[1] : "";
      if (cmd == "status" && words.size() == 2)
        return BuildStep([] { return StepOutcome::send(json{{"action", "status"}}); });
      if (cmd == "play" && words.size() == 4) {
        json req = {{"action", "play"}, {"name", words[2]}, {"file", words[3]}};
        // Copies the request, because the local is gone by the time the step runs.
        return BuildStep([req] { return StepOutcome::send(req); });
      }
      if (cmd == "dashboard") return BuildStep([] { return StepOutcome::nothing(); });
      if (cmd == "stop" && words.size() == 2) return BuildStep([] { return StepOutcome::failure("Missing name"); });
      if (cmd == "session") return BuildStep([] { return StepOutcome::failure("Session command cannot be nested"); });
      // Several lines with a final line feed, like a real usage message, so tests can check how
      // such text is printed.
      return SessionLineError{"error: unrecognized subcommand '" + cmd + "'\n\nUsage: " + words[0] + " <COMMAND>\n"};
    };
  }
};

// What one session left behind; error_diagnostic is empty if it succeeded.
struct SessionOutput {
  bool ok;
  std::string error_diagnostic;
  std::string out, err;
};

// Uses one file name, so a later run in the same test replaces the input of the earlier one.
std::string write_input(const std::string& dir, const std::string& text) {
  const std::string path = dir + "/input.txt";
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The parameter picks the transport, so the same expectations hold for Unix sockets and TCP.
class SessionTest : public ::testing::TestWithParam<FakeEngine::Kind> {
 protected:
  EngineEndpoint endpoint(const FakeEngine& e) const {
    if (GetParam() == FakeEngine::Kind::Unix) return UnixEndpoint{e.path()};
    return TcpEndpoint{e.address()};
  }

  // The time-out is given as seconds and nanoseconds, so the default is two seconds.
  SessionOutput run(const FakeEngine& engine, const std::string& input, bool quiet = false,
                    SocketTimeout timeout = {2, 0}) {
    SessionSettings s{write_input(dir_, input), endpoint(engine), timeout, quiet};
    return run_settings(s);
  }

  // A descriptor of -1 means that no standard input is provided; the test without a command file
  // passes a real one.
  SessionOutput run_settings(const SessionSettings& s, int in_fd = -1) {
    std::ostringstream out, err;
    auto r = run_session(s, grammar_.hook(), ClientIo{in_fd, &out, &err});
    return {r.ok(), r.ok() ? "" : r.error().diagnostic(), out.str(), err.str()};
  }

  test::TempDir tmp_{"velmora-session"};
  std::string dir_ = tmp_.path();
  FakeGrammar grammar_;
};

TEST_P(SessionTest, JsonAndCommandLinesOverOneConnection) {
  FakeEngine engine(GetParam());
  const std::string input =
      "status\n"
      "\n"
      "   # a comment line\n"
      "{ \"name\" : \"a\",  \"action\" : \"play\", \"volume\": 1.50, \"n\": 2 }\n"
      "play 'my track' \"x y.wav\"\r\n"
      "status # ask the engine\n";
  SessionOutput r = run(engine, input);
  ASSERT_TRUE(r.ok) << r.error_diagnostic;
  EXPECT_EQ(engine.connections(), 1);
  // Requests are written anew from the parsed values: keys come out sorted, 1.50 becomes 1.5 and
  // the spacing is gone. The carriage return after the play command is not part of its last word.
  const std::vector<std::string> sent = {
      R"({"action":"status"})",
      R"({"action":"play","n":2,"name":"a","volume":1.5})",
      R"({"action":"play","file":"x y.wav","name":"my track"})",
      R"({"action":"status"})",
  };
  EXPECT_EQ(engine.lines(), sent);
  std::string want_out;
  for (const auto& s : sent) want_out += "OK: " + s + "\n";
  EXPECT_EQ(r.out, want_out);
  EXPECT_EQ(r.err, "");
  // Three and not four: the JSON line goes to the engine without passing through the grammar.
  ASSERT_EQ(grammar_.seen.size(), 3u);
  EXPECT_EQ(grammar_.seen[0], (std::vector<std::string>{"velmora-cli", "status"}));
  EXPECT_EQ(grammar_.seen[1], (std::vector<std::string>{"velmora-cli", "play", "my track", "x y.wav"}));
}

TEST_P(SessionTest, LineProblemsAreReportedAndTheSessionGoesOn) {
  FakeEngine engine(GetParam());
  const std::string input =
      "status\n"                       // 1
      "{\"action\":\"play\",}\n"       // 2 trailing comma
      "{\"action\":\"play\"} extra\n"  // 3 text after the object
      "\n"                             // 4
      "speak n \"unterminated\n"       // 5
      "frobnicate now\n"               // 6
      "stop\n"                         // 7 build error
      "session\n"                      // 8 nested session
      "dashboard\n"                    // 9 nothing to send
      "# done\n"                       // 10
      "status\n";                      // 11
  SessionOutput r = run(engine, input);
  ASSERT_TRUE(r.ok);
  // Of the eleven lines just the first and the last reach the engine.
  EXPECT_EQ(engine.lines(), (std::vector<std::string>{R"({"action":"status"})", R"({"action":"status"})"}));
  EXPECT_EQ(r.out, "OK: {\"action\":\"status\"}\nOK: {\"action\":\"status\"}\n");

  std::istringstream errs(r.err);
  std::vector<std::string> lines;
  for (std::string l; std::getline(errs, l);) lines.push_back(l);
  // Guards the indexing up to 5; the exact count further down guards the last two.
  ASSERT_GE(lines.size(), 6u) << r.err;
  EXPECT_EQ(lines[0].rfind("Error: invalid JSON on line 2: ", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Error: invalid JSON on line 3: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "Error: failed to parse line 5: missing closing quote");
  // The grammar's message is printed as it is, over three lines with the blank one, and its final
  // line feed is not doubled. That makes 2 + 1 + 3 + 2 = 8 lines in all.
  EXPECT_EQ(lines[3], "Error: invalid command on line 6: error: unrecognized subcommand 'frobnicate'");
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "Usage: velmora-cli <COMMAND>");
  ASSERT_EQ(lines.size(), 8u) << r.err;
  // Errors from running a step carry no line number, unlike those from reading or parsing the
  // line.
  EXPECT_EQ(lines[6], "Error: Missing name");
  EXPECT_EQ(lines[7], "Error: Session command cannot be nested");
}

TEST_P(SessionTest, QuietHidesRepliesButNotErrors) {
  FakeEngine engine(GetParam());
  SessionOutput r = run(engine, "status\n{bad\nstatus\n", true);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("Error: invalid JSON on line 2: ", 0), 0u);
  EXPECT_EQ(engine.lines().size(), 2u);
}

TEST_P(SessionTest, RepliesAsTheyComeIncludingMultiLinePieces) {
  // The engine answers the first request with two lines in one piece: the
  // second is the reply to the next request, and an escaped newline stays.
  FakeEngine engine(GetParam(), [](const std::string& line, int i) {
    // Request 1 takes "A" and leaves "B" in the client's buffer. Request 2 gets no bytes from the
    // engine and is answered by that "B". Request 3 gets the last answer, whose carriage return is
    // printed too.
    if (i == 0) return FakeAnswer{"A\nB\n"};
    if (i == 1) return FakeAnswer{""};
    return FakeAnswer{"one\\ntwo\r\n"};
  });
  SessionOutput r = run(engine, "status\nstatus\nstatus\n");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, "A\nB\none\\ntwo\r\n");
  EXPECT_EQ(r.err, "");
}

TEST_P(SessionTest, LateReplyIsDiscardedWithANote) {
  FakeEngine engine(GetParam(), [](const std::string&, int i) {
    return FakeAnswer{"reply " + std::to_string(i + 1) + "\n", i == 0 ? 600 : 0};
  });
  // Line 1 times out after 400 ms; the late reply comes at 600 ms, inside the
  // exchange of line 2, and is set aside: line 2 gets its own reply.
  SessionOutput r = run(engine, "status\nstatus\nstatus\n", false, {0, 400000000});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.out, "reply 2\nreply 3\n");
  // A receive time-out on a socket shows up as EAGAIN, which is 11 on Linux.
  EXPECT_EQ(r.err, "Error: send failed on line 1: " + std::string(std::strerror(EAGAIN)) +
                       " (os error 11)\nNote: discarded late reply to line 1: reply 1\n");
}

TEST_P(SessionTest, EngineClosingMidSessionStillEndsWithSuccess) {
  FakeEngine engine(GetParam(), [](const std::string&, int i) {
    // The second request is read and then the connection is closed without an answer.
    return i == 0 ? FakeAnswer{"first\n"} : FakeAnswer{"", 0, true};
  });
  SessionOutput r = run(engine, "status\nstatus\nstatus\nstatus\n");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.out, "first\n");
  std::istringstream errs(r.err);
  std::vector<std::string> lines;
  for (std::string l; std::getline(errs, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << r.err;
  EXPECT_EQ(lines[0], "Error: send failed on line 2: connection closed by engine");
  for (int i = 1; i < 3; ++i) {
    const std::string prefix = "Error: send failed on line " + std::to_string(i + 2) + ": ";
    EXPECT_EQ(lines[i].rfind(prefix, 0), 0u) << lines[i];
    const std::string msg = lines[i].substr(prefix.size());
    // What a client meets on a connection its peer has closed depends on transport and timing:
    // EPIPE (32), ECONNRESET (104) or the end of the stream.
    EXPECT_TRUE(msg.find("(os error 32)") != std::string::npos || msg.find("(os error 104)") != std::string::npos ||
                msg == "connection closed by engine")
        << msg;
  }
}

TEST_P(SessionTest, InputEndingsAndInputErrors) {
  FakeEngine engine(GetParam());
  // An empty input: no output, success, yet the connection was opened.
  SessionOutput empty = run(engine, "");
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "");
  // Without a reply to wait for, the session may end before the server's thread has accepted.
  EXPECT_EQ(engine.wait_connections(1), 1);

  // A last line without a line feed is still a line.
  SessionOutput last = run(engine, "status");
  EXPECT_EQ(last.out, "OK: {\"action\":\"status\"}\n");

  // A line that is not UTF-8 ends the session after the lines before it.
  SessionOutput bad = run(engine, "status\nplay a \xff.wav\nstatus\n");
  // Unlike a line that fails to parse, this fails the whole session: the "status" after it is not
  // sent, while the reply before it stays printed.
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.error_diagnostic, "InvalidData: stream did not contain valid UTF-8");
  EXPECT_EQ(bad.out, "OK: {\"action\":\"status\"}\n");
}

TEST_P(SessionTest, CommandFileAndConnectionFailures) {
  FakeEngine engine(GetParam());
  SessionSettings missing_file{dir_ + "/nope.txt", endpoint(engine), {2, 0}, false};
  SessionOutput r = run_settings(missing_file);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_diagnostic, "NotFound: " + std::string(std::strerror(ENOENT)) + " (os error 2)");

  SessionSettings dir_as_file{dir_, endpoint(engine), {2, 0}, false};
  r = run_settings(dir_as_file);
  EXPECT_FALSE(r.ok);
  // On Linux a directory can be opened for reading and it is the read that fails, with EISDIR
  // (21).
  EXPECT_EQ(r.error_diagnostic, "IsADirectory: " + std::string(std::strerror(EISDIR)) + " (os error 21)");

  // No engine: the connection fails before any input is read.
  SessionSettings no_engine{write_input(dir_, "status\n"), UnixEndpoint{dir_ + "/none.sock"}, {2, 0}, false};
  r = run_settings(no_engine);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error_diagnostic, "\"velmora_engine not running (missing socket " + dir_ + "/none.sock)\"");
  // Holds over the earlier runs as well, since none of them got as far as a command line.
  EXPECT_TRUE(grammar_.seen.empty());

  // A zero time-out is a connection failure in session mode.
  SessionSettings zero{write_input(dir_, "status\n"), endpoint(engine), {0, 0}, false};
  r = run_settings(zero);
  EXPECT_FALSE(r.ok);
  // Zero is refused and not taken as "wait for ever", which is what a zero time-out means to the
  // socket option itself.
  EXPECT_EQ(r.error_diagnostic, "InvalidInput: cannot set a 0 duration timeout");
}

TEST_P(SessionTest, ReadsStandardInputWhenNoFileIsGiven) {
  FakeEngine engine(GetParam());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "status\n{\"action\":\"list\"}\n";
  // The text is far smaller than a pipe's buffer, so writing it all before there is a reader does
  // not block. Closing the write end next gives the session its end of input.
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  // Without a path the session reads the descriptor given in ClientIo.
  SessionSettings s{std::nullopt, endpoint(engine), {2, 0}, false};
  SessionOutput r = run_settings(s, fds[0]);
  ::close(fds[0]);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(engine.lines(), (std::vector<std::string>{R"({"action":"status"})", R"({"action":"list"})"}));
}

// Runs the parameterised tests once per transport.
INSTANTIATE_TEST_SUITE_P(Transports, SessionTest, ::testing::Values(FakeEngine::Kind::Unix, FakeEngine::Kind::Tcp));

}  // namespace
}  // namespace velmora::cli
