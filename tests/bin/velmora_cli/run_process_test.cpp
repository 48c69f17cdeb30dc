// The velmora_cli program as a whole process: exit statuses, output streams,
// environment, standard input, against a fake engine.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "run_cli_process.hpp"
#include "run_fake_engine.hpp"
#include "support/velmora_test.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using testing::FakeAnswer;
using testing::FakeEngine;
using testing::Proc;
using testing::run_cli;

using velmora::test::TempDir;

// The request line that the "list" command sends, without the line feed, as FakeEngine records it.
const std::string kListLine = R"({"action":"list"})";

// The exit status tells whether the exchange worked, not what the engine thought of it: an
// "Error:" reply still gives 0. A failed exchange gives 1 and a command line that cannot be parsed
// gives 2.
TEST(CliProcess, OneShotStatusesAndStreams) {
  FakeEngine ok(FakeEngine::Kind::Unix);
  FakeEngine err_reply(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"Error: nope\n"}; });
  // No bytes, no delay, then close: the client sees the end of the stream instead of a reply.
  FakeEngine closing(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"", 0, true}; });
  TempDir dir;
  const std::string missing = (dir / "none.sock").string();
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err_prefix;  // standard error begins with this ("" = empty)
  };
  // "abc" is refused while parsing the arguments, status 2. "inf" does parse as a number and is
  // refused later, when the time-out is to be used, hence status 1.
  const Case cases[] = {
      {"reply printed", {"--socket", ok.path(), "list"}, 0, "OK: " + kListLine + "\n", ""},
      {"error reply still 0", {"--socket", err_reply.path(), "list"}, 0, "Error: nope\n", ""},
      {"quiet", {"--socket", ok.path(), "-q", "list"}, 0, "", ""},
      {"missing socket",
       {"--socket", missing, "list"},
       1,
       "",
       "Error: \"velmora_engine not running (missing socket " + missing + ")\"\n"},
      {"closed without answer",
       {"--socket", closing.path(), "list"},
       1,
       "",
       "Error: \"connection closed by engine\"\n"},
      {"usage error", {"--socket", ok.path(), "--bogus", "list"}, 2, "", "error"},
      {"timeout not a number", {"--timeout", "abc", "list"}, 2, "", "error"},
      {"timeout infinite", {"--socket", ok.path(), "--timeout", "inf", "list"}, 1, "", "Error: "},
  };
  for (const Case& c : cases) {
    Proc p = run_cli(c.args);
    EXPECT_EQ(p.status, c.status) << c.what << "\n" << p.err;
    EXPECT_EQ(p.out, c.out) << c.what;
    // An empty prefix would match whatever was printed, so silence needs a check of its own.
    if (c.err_prefix.empty())
      EXPECT_EQ(p.err, "") << c.what;
    else
      EXPECT_EQ(p.err.rfind(c.err_prefix, 0), 0u) << c.what << ": " << p.err;
  }
  // Four cases name this engine, but just "reply printed" and "quiet" may reach it.
  EXPECT_EQ(ok.lines().size(), 2u);  // usage errors and refused time-outs sent nothing
}

TEST(CliProcess, NoArgumentsShowsHelpOnStandardError) {
  Proc p = run_cli({});
  // Running without a command counts as a usage error, so the help leaves standard output empty.
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.out, "");
  EXPECT_NE(p.err.find("Usage"), std::string::npos) << p.err;
}

TEST(CliProcess, EndpointFromOptionsAndEnvironment) {
  // The three engines answer with different words, so the output alone shows which endpoint was
  // used.
  FakeEngine tcp(FakeEngine::Kind::Tcp, [](const std::string&, int) { return FakeAnswer{"tcp\n"}; });
  FakeEngine unix_a(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"unix a\n"}; });
  FakeEngine unix_b(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"unix b\n"}; });
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string out, err;
  };
  // TCP goes before the Unix socket wherever the two come from: even the TCP variable beats the
  // socket option. Between the socket option and its variable the option wins. A TCP variable that
  // is set but empty still counts as set, so it gives an address error and no fallback to the
  // socket.
  const Case cases[] = {
      {"tcp option wins over socket option",
       {"--tcp-addr", tcp.address(), "--socket", unix_a.path(), "list"},
       {},
       0,
       "tcp\n",
       ""},
      {"tcp variable wins over socket option",
       {"--socket", unix_a.path(), "list"},
       {{"VELMORA_ENGINE_TCP_ADDR", tcp.address()}},
       0,
       "tcp\n",
       ""},
      {"socket option wins over its variable",
       {"--socket", unix_a.path(), "list"},
       {{"VELMORA_ENGINE_SOCK", unix_b.path()}},
       0,
       "unix a\n",
       ""},
      {"socket variable", {"list"}, {{"VELMORA_ENGINE_SOCK", unix_b.path()}}, 0, "unix b\n", ""},
      {"empty tcp variable",
       {"--socket", unix_a.path(), "list"},
       {{"VELMORA_ENGINE_TCP_ADDR", ""}},
       1,
       "",
       "Error: InvalidInput: invalid socket address\n"},
  };
  for (const Case& c : cases) {
    Proc p = run_cli(c.args, c.env);
    EXPECT_EQ(p.status, c.status) << c.what << "\n" << p.err;
    EXPECT_EQ(p.out, c.out) << c.what;
    EXPECT_EQ(p.err, c.err) << c.what;
  }
}

TEST(CliProcess, FailLogFromTheEnvironment) {
  // The leading spaces and the small "e" must not hide the error from the fail log, though the
  // exit status stays 0.
  FakeEngine engine(FakeEngine::Kind::Unix, [](const std::string&, int) { return FakeAnswer{"  error: low\n"}; });
  TempDir dir;
  const std::string log = (dir / "fail.log").string();
  Proc p = run_cli({"--socket", engine.path(), "list"}, {{"VELMORA_CLIENT_ERROR_LOG", log}});
  EXPECT_EQ(p.status, 0);
  const std::string text = velmora::test::read_file(log);
  ASSERT_NE(text.find(" | "), std::string::npos) << text;
  // Whatever stands before the first separator is left out of the comparison. After it come the
  // reply with its two leading spaces, another separator and the request.
  EXPECT_EQ(text.substr(text.find(" | ")), " |   error: low | " + kListLine + "\n");

  // An exchange that fails is logged with its error.
  Proc q = run_cli({"--socket", (dir / "gone.sock").string(), "--fail-log", log, "list"});
  EXPECT_EQ(q.status, 1);
  // Searched for and not compared, because the same file already served the first run.
  EXPECT_NE(velmora::test::read_file(log).find(" | send_error: velmora_engine not running (missing socket " +
                                               (dir / "gone.sock").string() + ") | " + kListLine + "\n"),
            std::string::npos);
}

TEST(CliProcess, BrokenPipeIsAnErrorNotTheEnd) {
  // The engine accepts and closes at once: writing a large request meets the
  // closed peer.
  FakeEngine engine(FakeEngine::Kind::Unix, FakeEngine::echo_ok, /*close_on_accept=*/true);
  TempDir dir;
  const std::string input = (dir / "big.txt").string();
  {
    // The inner block closes the stream, so the file is complete before the program opens it.
    std::ofstream out(input);
    // 4 << 20 is 4,194,304 characters, far more than a Unix socket buffers by default, so the
    // write cannot finish before it meets the closed peer.
    out << "{\"action\":\"send\",\"text\":\"" << std::string(4 << 20, 'x') << "\"}\n";
    out << "list\n";
  }
  Proc p = run_cli({"--socket", engine.path(), "session", "--file", input});
  // Without handling, SIGPIPE would end the process here. It has to live on, report both lines and
  // still end the session with status 0.
  EXPECT_EQ(p.signal, 0);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.err.find("Error: send failed on line 1: "), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("Error: send failed on line 2: "), std::string::npos) << p.err;
}

TEST(CliProcess, SessionFromStandardInput) {
  FakeEngine engine(FakeEngine::Kind::Tcp);
  const std::string input =
      "list\n"
      "\n"
      "# comment\n"
      "{ \"name\": \"x\", \"action\": \"status\" }\n"
      "session\n"
      "nosuchcommand\n"
      "list # trailing comment\n";
  Proc p = run_cli({"--tcp-addr", engine.address(), "session"}, {}, input);
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "OK: " + kListLine + "\nOK: {\"action\":\"status\",\"name\":\"x\"}\nOK: " + kListLine + "\n");
  EXPECT_NE(p.err.find("Error: Session command cannot be nested\n"), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("Error: invalid command on line 6: "), std::string::npos) << p.err;
  // No wait is needed: the replies prove that the connection was accepted and counted.
  EXPECT_EQ(engine.connections(), 1);
}

TEST(CliProcess, SessionWithClosedOrEmptyInput) {
  FakeEngine engine(FakeEngine::Kind::Unix);
  // A standard input that is closed outright must behave like one that is open but empty: a
  // session without lines, which succeeds silently.
  for (bool closed : {true, false}) {
    Proc p = run_cli({"--socket", engine.path(), "session"}, {}, "", closed);
    EXPECT_EQ(p.status, 0) << closed << p.err;
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
  // No reply was exchanged, so the program may have ended before the server's thread accepted;
  // hence the wait.
  EXPECT_EQ(engine.wait_connections(2), 2);
  // Without an engine the connection fails first: status 1.
  TempDir dir;
  Proc p = run_cli({"--socket", (dir / "none.sock").string(), "session"}, {}, "");
  EXPECT_EQ(p.status, 1);
  EXPECT_EQ(p.err.rfind("Error: \"velmora_engine not running", 0), 0u) << p.err;
}

TEST(CliProcess, LogExportNeedsNoEngine) {
  TempDir dir;
  { std::ofstream((dir / "engine.log").string()) << "[1.000] started\n"; }
  const std::string out = (dir / "out.xlsx").string();
  // The socket named here does not exist, so an attempt to connect would show up as a failure.
  Proc p = run_cli({"--socket", (dir / "none.sock").string(), "log-to-xlsx", (dir / "engine.log").string(), out});
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out, "Wrote " + out + "\n");
  EXPECT_TRUE(fs::exists(out));

  // Works without endpoint options too, and a bad log path gives status 1, not the usage status 2.
  Proc bad = run_cli({"log-to-xlsx", (dir / "missing.log").string(), out});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: Log path '" + (dir / "missing.log").string() + "' not found\n");
}

}  // namespace
}  // namespace velmora::cli
