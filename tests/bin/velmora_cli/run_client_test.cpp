/*
 * Runs the command-line client inside the test process and checks its exit status, its two output
 * streams and its fail log. run_with swaps the command-line parser for a hook that returns ready
 * options and a build step, so a test picks the request directly; sends wraps a fixed JSON request
 * as such a step. client_run then carries the request to a FakeEngine on a Unix or TCP socket,
 * which gives a prepared answer and records the lines it received. Fail-log tests put a path in
 * the options and read the file afterwards, and the FailLog tests call the log functions without
 * running a client.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "bin/velmora_cli/fail_log.hpp"
#include "bin/velmora_cli/run.hpp"
#include "run_fake_engine.hpp"
#include "support/velmora_test.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::FakeAnswer;
using testing::FakeEngine;
namespace fs = std::filesystem;

using velmora::test::read_file;

using velmora::test::TempDir;

struct RunOutput {
  int status;
  std::string out, err;
};

// Run the client in this process with a command line that is already parsed.
RunOutput run_with(RunOptions options, BuildStep build) {
  // The hook ignores its arguments and captures the options and the build step by reference. That
  // is sound because client_run finishes before this function returns.
  ClientHooks hooks;
  hooks.parse_cli = [&](int, char**) -> std::variant<ParsedCli, CliExit> { return ParsedCli{options, build}; };
  std::ostringstream out, err;
  ClientIo io{0, &out, &err};
  // argv needs writable characters and a closing null pointer, hence a local array and not a
  // string literal.
  char prog[] = "velmora-cli";
  char* argv[] = {prog, nullptr};
  int status = client_run(1, argv, hooks, io);
  return {status, out.str(), err.str()};
}

// The lambda keeps its own copy of the request, since the parameter is gone by the time the client
// calls the step.
BuildStep sends(json request) {
  return [request] { return StepOutcome::send(request); };
}

// ------------------------------------------------------------ one-shot table

TEST(ClientRun, OneShotOutcomesByTable) {
  struct Case {
    const char* what;
    FakeAnswer answer;
    bool quiet;
    int status;
    std::string out;
    std::string err;
  };
  // The exit status tells whether a reply arrived, not whether the engine was content: "Error: no
  // track 'a'" still gives 0 and goes to standard output. Status 1 is for a connection closed
  // without an answer or a reply that is not UTF-8, such as the byte 0xFE, and quiet does not
  // silence those messages.
  const Case cases[] = {
      {"reply printed", {"OK: playing a\n"}, false, 0, "OK: playing a\n", ""},
      {"engine error reply still succeeds", {"Error: no track 'a'\n"}, false, 0, "Error: no track 'a'\n", ""},
      {"warning reply", {"Warning: clipped\n"}, false, 0, "Warning: clipped\n", ""},
      {"quiet hides the reply", {"OK: done\n"}, true, 0, "", ""},
      {"empty reply is an empty line", {"\n"}, false, 0, "\n", ""},
      {"backslash n shown as is", {"a\\nb\n"}, false, 0, "a\\nb\n", ""},
      {"closed without answer", {"", 0, true}, false, 1, "", "Error: \"connection closed by engine\"\n"},
      {"quiet keeps errors", {"", 0, true}, true, 1, "", "Error: \"connection closed by engine\"\n"},
      {"not UTF-8", {"\xfe\n"}, false, 1, "", "Error: InvalidData: stream did not contain valid UTF-8\n"},
  };
  for (const Case& c : cases) {
    // Each row runs over both transports, since status and output must not depend on the kind of
    // socket.
    for (auto kind : {FakeEngine::Kind::Unix, FakeEngine::Kind::Tcp}) {
      FakeEngine engine(kind, [&](const std::string&, int) { return c.answer; });
      RunOptions o;
      if (kind == FakeEngine::Kind::Unix)
        o.socket = engine.path();
      else
        o.tcp_addr = engine.address();
      o.quiet = c.quiet;
      RunOutput r = run_with(o, sends(json{{"name", "a"}, {"action", "play"}, {"file", "a.wav"}}));
      EXPECT_EQ(r.status, c.status) << c.what;
      EXPECT_EQ(r.out, c.out) << c.what;
      EXPECT_EQ(r.err, c.err) << c.what;
      // The full list is compared, so this also proves that a single line was sent, even in rows
      // that end in an error. Its keys come out sorted, although the request was built with the
      // name first.
      EXPECT_EQ(engine.lines(), std::vector<std::string>{R"({"action":"play","file":"a.wav","name":"a"})"}) << c.what;
    }
  }
}

// Both engines are alive and would answer, so the reply text shows which one was used, and the
// connection count shows that the other was not even tried.
TEST(ClientRun, TcpWinsOverSocket) {
  FakeEngine tcp(FakeEngine::Kind::Tcp, [](const std::string&, int) { return FakeAnswer{"from tcp\n"}; });
  FakeEngine unix_engine(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"from unix\n"}; });
  RunOptions o;
  o.tcp_addr = tcp.address();
  o.socket = unix_engine.path();
  RunOutput r = run_with(o, sends(json{{"action", "status"}}));
  EXPECT_EQ(r.out, "from tcp\n");
  EXPECT_EQ(unix_engine.connections(), 0);
}

TEST(ClientRun, FailuresBeforeAnyExchange) {
  TempDir dir;
  // The path lies in a new temporary directory where nothing creates it, so the socket is sure to
  // be missing.
  const std::string missing = (dir / "no.sock").string();
  struct Case {
    const char* what;
    RunOptions options;
    BuildStep build;
    int status;
    std::string out, err;
  };
  RunOptions missing_socket;
  missing_socket.socket = missing;
  RunOptions empty_tcp;
  empty_tcp.tcp_addr = "";
  RunOptions bad_port;
  bad_port.tcp_addr = "127.0.0.1:70000";
  // The last two rows also fix the order of steps. Their socket is missing as well, yet one
  // reports the build error and the other succeeds, so the build step runs before the socket is
  // looked for. Port 70000 is refused because ports end at 65535.
  const Case cases[] = {
      {"socket missing", missing_socket, sends(json{{"action", "list"}}), 1, "",
       "Error: \"velmora_engine not running (missing socket " + missing + ")\"\n"},
      {"empty TCP address", empty_tcp, sends(json{{"action", "list"}}), 1, "",
       "Error: InvalidInput: invalid socket address\n"},
      {"bad port", bad_port, sends(json{{"action", "list"}}), 1, "", "Error: InvalidInput: invalid port value\n"},
      {"build error", missing_socket, [] { return StepOutcome::failure("Missing name"); }, 1, "",
       "Error: Missing name\n"},
      {"nothing to send, no engine needed", missing_socket, [] { return StepOutcome::nothing(); }, 0, "", ""},
  };
  for (const Case& c : cases) {
    RunOutput r = run_with(c.options, c.build);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

TEST(ClientRun, LocalWorkPrintsOnlyItsOwnOutput) {
  ClientHooks hooks;
  std::ostringstream out, err;
  // The build step does its work itself and writes straight to the stream that the client was
  // given. With nothing to send, the client must add no text of its own and must not mind the
  // missing socket.
  hooks.parse_cli = [&](int, char**) -> std::variant<ParsedCli, CliExit> {
    RunOptions o;
    o.socket = "/tmp/velmora_clirun_nowhere.sock";
    return ParsedCli{o, BuildStep([&] {
                       out << "Wrote x.xlsx\n";
                       return StepOutcome::nothing();
                     })};
  };
  char prog[] = "velmora-cli";
  char* argv[] = {prog, nullptr};
  EXPECT_EQ(client_run(1, argv, hooks, ClientIo{0, &out, &err}), 0);
  EXPECT_EQ(out.str(), "Wrote x.xlsx\n");
  EXPECT_EQ(err.str(), "");
}

TEST(ClientRun, ParserExitKeepsItsStatusAndStream) {
  struct Case {
    CliExit exit;
    std::string out, err;
  };
  // When the parser ends the run, its status is returned unchanged, and the flag selects the
  // stream: false for the error text, true for the help text.
  const Case cases[] = {
      {{2, "error: unexpected argument '--bogus'\n", false}, "", "error: unexpected argument '--bogus'\n"},
      {{0, "Usage: velmora-cli [OPTIONS] <COMMAND>\n", true}, "Usage: velmora-cli [OPTIONS] <COMMAND>\n", ""},
  };
  for (const Case& c : cases) {
    ClientHooks hooks;
    hooks.parse_cli = [&](int, char**) -> std::variant<ParsedCli, CliExit> { return c.exit; };
    std::ostringstream out, err;
    char prog[] = "velmora-cli";
    char* argv[] = {prog, nullptr};
    EXPECT_EQ(client_run(1, argv, hooks, ClientIo{0, &out, &err}), c.exit.status);
    EXPECT_EQ(out.str(), c.out);
    EXPECT_EQ(err.str(), c.err);
  }
}

TEST(ClientRun, TimeOutRules) {
  // Time-outs of 0 and -3 behave as 5 s: a reply after 300 ms is still read.
  for (float t : {0.0f, -3.0f}) {
    FakeEngine engine(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"OK: slow\n", 300}; });
    RunOptions o;
    o.socket = engine.path();
    o.timeout = t;
    RunOutput r = run_with(o, sends(json{{"action", "status"}}));
    EXPECT_EQ(r.status, 0) << t;
    EXPECT_EQ(r.out, "OK: slow\n") << t;
  }
  // A short time-out expires: the system's time-out error.
  {
    // The reply comes after 400 ms while the client waits only 50 ms, a gap wide enough for a slow
    // machine.
    FakeEngine engine(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"OK: slow\n", 400}; });
    RunOptions o;
    o.socket = engine.path();
    o.timeout = 0.05f;
    RunOutput r = run_with(o, sends(json{{"action", "status"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: WouldBlock: " + std::string(std::strerror(EAGAIN)) + " (os error 11)\n");
  }
  // A positive time-out too small for a nanosecond is refused when the socket
  // is configured; values without a duration are refused before connecting.
  {
    FakeEngine engine(FakeEngine::Kind::Unix);
    RunOptions o;
    o.socket = engine.path();
    // 1e-12 s is a thousandth of a nanosecond, so it becomes a duration of 0 although the number
    // itself is positive.
    o.timeout = 1e-12f;
    RunOutput r = run_with(o, sends(json{{"action", "status"}}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error: InvalidInput: cannot set a 0 duration timeout\n");
    EXPECT_TRUE(engine.lines().empty());
  }
  // Infinity and NaN have no duration, and 1e20 s is more than a 64-bit count of seconds can hold.
  // The flag shows that such values are refused even before the build step runs.
  for (float t : {INFINITY, std::nanf(""), 1e20f}) {
    FakeEngine engine(FakeEngine::Kind::Unix);
    RunOptions o;
    o.socket = engine.path();
    o.timeout = t;
    bool built = false;
    RunOutput r = run_with(o, [&] {
      built = true;
      return StepOutcome::send(json{{"action", "status"}});
    });
    EXPECT_EQ(r.status, 1) << t;
    // rfind with start 0 tests for a prefix; the rest of the message is left open because it
    // differs for the three values.
    EXPECT_EQ(r.err.rfind("Error: InvalidInput: timeout of ", 0), 0u) << r.err;
    EXPECT_FALSE(built);
    EXPECT_EQ(engine.connections(), 0);
  }
}

// ------------------------------------------------------------ fail log

TEST(ClientRunFailLog, WhichRepliesAreRecorded) {
  struct Case {
    std::string reply;
    bool recorded;
  };
  // A reply is recorded when it starts with "error:" in any letter case after leading white space,
  // which includes the no-break space. The colon is required, so "Errors:" does not count. The
  // literal with the no-break space is split because "\xa0e" would be read as one longer hex
  // escape.
  const Case cases[] = {
      {"Error: no such track", true},
      {"  ERROR: shouting", true},
      {"\xc2\xa0"
       "error: after a no-break space",
       true},
      {"error:", true},
      {"Warning: clipped", false},
      {"OK: fine", false},
      {"Errors: not quite", false},
      {"the error: is later", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    FakeEngine engine(FakeEngine::Kind::Unix, [&](const std::string&, int) { return FakeAnswer{c.reply + "\n"}; });
    RunOptions o;
    o.socket = engine.path();
    o.fail_log = (dir / "fail.log").string();
    // The log line carries the time in whole seconds, so the clock is read on both sides of the
    // run and the stamp must lie between the two, ends included.
    const auto before = fail_log_clock();
    RunOutput r = run_with(o, sends(json{{"name", "t"}, {"action", "stop"}}));
    const auto after = fail_log_clock();
    EXPECT_EQ(r.status, 0) << c.reply;
    EXPECT_EQ(r.out, c.reply + "\n");
    const std::string log = read_file((dir / "fail.log").string());
    if (!c.recorded) {
      EXPECT_EQ(log, "") << c.reply;
      continue;
    }
    const std::size_t bar = log.find(" | ");
    ASSERT_NE(bar, std::string::npos) << log;
    const auto secs = std::stoull(log.substr(0, bar));
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, after);
    // The reply is logged as received, with its leading spaces and letter case; the loose matching
    // only decides whether to log it.
    EXPECT_EQ(log.substr(bar), " | " + c.reply +
                                   R"( | {"action":"stop","name":"t"})"
                                   "\n");
  }
}

TEST(ClientRunFailLog, FailedExchangesAndBuildErrors) {
  TempDir dir;
  const std::string log_path = (dir / "fail.log").string();
  const std::string missing = (dir / "none.sock").string();

  // These options are used again for the two later runs that must add nothing, so all four runs
  // share one log file.
  RunOptions o;
  o.socket = missing;
  o.fail_log = log_path;
  RunOutput r = run_with(o, sends(json{{"action", "list"}}));
  EXPECT_EQ(r.status, 1);

  {
    FakeEngine engine(FakeEngine::Kind::Tcp, [](const std::string&, int) { return FakeAnswer{"", 0, true}; });
    RunOptions t;
    t.tcp_addr = engine.address();
    t.fail_log = log_path;
    EXPECT_EQ(run_with(t, sends(json{{"action", "status"}})).status, 1);
  }
  // A request that cannot be built leaves the log untouched.
  EXPECT_EQ(run_with(o, [] { return StepOutcome::failure("Missing file"); }).status, 1);
  // Local work needs no log either.
  EXPECT_EQ(run_with(o, [] { return StepOutcome::nothing(); }).status, 0);

  std::istringstream lines(read_file(log_path));
  std::vector<std::string> rest;
  // Cuts each line at its first separator to drop the time stamp, which changes from run to run.
  for (std::string line; std::getline(lines, line);) rest.push_back(line.substr(line.find(" | ")));
  // Four runs leave two lines, in the order of the runs. Failures of the exchange are marked
  // "send_error:", which tells them apart from error replies sent by the engine.
  EXPECT_EQ(rest,
            (std::vector<std::string>{
                " | send_error: velmora_engine not running (missing socket " + missing + ") | {\"action\":\"list\"}",
                " | send_error: connection closed by engine | {\"action\":\"status\"}",
            }));
}

TEST(ClientRunFailLog, UnwritableLogDoesNotChangeTheRun) {
  FakeEngine engine(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"Error: bad\n"}; });
  RunOptions o;
  o.socket = engine.path();
  // The parent directories don't exist. The client must neither create them nor report the failed
  // write, and the status still follows the reply.
  o.fail_log = "/tmp/velmora_clirun_no_such_dir/sub/fail.log";
  RunOutput r = run_with(o, sends(json{{"action", "x"}}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Error: bad\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists("/tmp/velmora_clirun_no_such_dir"));
}

TEST(FailLog, LineLayout) {
  json req = {{"name", "a b"}, {"action", "play"}, {"volume", 0.5}};
  // The message is written as it is, including its own " | ", so a reader can't split a line on
  // every bar and expect three fields.
  EXPECT_EQ(fail_log_line(1700000000, "  error: x | y", req),
            R"(1700000000 |   error: x | y | {"action":"play","name":"a b","volume":0.5})");
  // The byte 0xFF is not valid UTF-8, so the request can't be written as JSON text. The line is
  // still produced, with {} in its place.
  EXPECT_EQ(fail_log_line(0, "Error: e", json{{"action", "bad\xff"}}), "0 | Error: e | {}");
}

TEST(FailLog, AppendsAndCreatesWithUmaskedMode) {
  TempDir dir;
  const std::string path = (dir / "f.log").string();
  // The umask belongs to the whole process, so the old value is put back right after the call to
  // keep other tests unaffected.
  const mode_t old = ::umask(022);
  append_fail_log(path, json{{"action", "a"}}, "Error: one");
  ::umask(old);
  // This call runs under the restored umask, but the file exists by now and keeps the mode it was
  // created with.
  append_fail_log(path, json{{"action", "b"}}, "Error: two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // A file created with mode 0666 under umask 022 ends up as 0644; under the tighter 077 below it
  // becomes 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = read_file(path);
  std::istringstream lines(text);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);) got.push_back(line.substr(line.find(" | ")));
  EXPECT_EQ(got, (std::vector<std::string>{R"( | Error: one | {"action":"a"})", R"( | Error: two | {"action":"b"})"}));
  // getline returns the last line with or without its newline, so the closing newline needs a
  // check of its own.
  EXPECT_EQ(text.back(), '\n');

  const mode_t tight = ::umask(077);
  append_fail_log((dir / "g.log").string(), json{{"action", "a"}}, "Error: x");
  ::umask(tight);
  ASSERT_EQ(::stat((dir / "g.log").string().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace velmora::cli
