// The client against the real engine program over its real socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "bin/velmora_cli/fail_log.hpp"
#include "bin/velmora_cli/run.hpp"
#include "bin/velmora_cli/session_mode.hpp"
#include "run_cli_process.hpp"
#include "support/socket_engine.hpp"
#include "support/velmora_test.hpp"

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// velmora_engine in a private directory, listening on a Unix socket there.
class EngineProcess {
 public:
  // Starting the engine does not mean that it listens yet; call wait_ready() before connecting.
  EngineProcess() : spawned_("velmora-e2e-cli") {}

  // Wait until the socket is there; false (with the engine's output) when
  // the engine ended first.
  bool wait_ready(std::string* output) { return spawned_.wait_socket(output); }

  const std::string& socket() const { return spawned_.socket(); }
  const std::string& dir() const { return spawned_.dir(); }

 private:
  velmora::test::SocketEngine spawned_;
};

// The test framework builds a new fixture for each test, so each one talks to its own engine and
// shares no state with the others.
class ClientAgainstEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string output;
    if (!engine_.wait_ready(&output)) {
      // A machine without audio output skips the test, and any other early end fails it. The two
      // are told apart by the engine's own wording, so a change to that message would turn skips
      // into failures.
      if (output.find("default output device") != std::string::npos)
        GTEST_SKIP() << "no audio output for the engine (run through scripts/test.sh): " << output;
      FAIL() << "engine did not start: " << output;
    }
  }
  EngineProcess engine_;
};

TEST_F(ClientAgainstEngine, OneShotErrorReplyIsPrintedAndLogged) {
  const std::string fail_log = engine_.dir() + "/fail.log";
  ClientHooks hooks;
  // Stands in for command-line parsing, which is why argv below holds only the program name.
  hooks.parse_cli = [&](int, char**) -> std::variant<ParsedCli, CliExit> {
    RunOptions o;
    o.socket = engine_.socket();
    o.fail_log = fail_log;
    // The request is wrapped in a callable, so it is built when the client runs the step and not
    // while options are parsed.
    return ParsedCli{o, BuildStep([] { return StepOutcome::send(json{{"action", "no_such_action"}}); })};
  };
  std::ostringstream out, err;
  char prog[] = "velmora-cli";
  char* argv[] = {prog, nullptr};
  // An error reported by the engine is still a reply: it goes to standard output and the exit
  // status stays 0.
  EXPECT_EQ(client_run(1, argv, hooks, ClientIo{0, &out, &err}), 0);
  EXPECT_EQ(out.str(), "Error: unknown action 'no_such_action'\n");
  EXPECT_EQ(err.str(), "");
  const std::string log = velmora::test::read_file(fail_log);
  ASSERT_NE(log.find(" | "), std::string::npos);
  // The comparison starts at the first separator, leaving out the text before it. After it come
  // the reply and then the request that caused it.
  EXPECT_EQ(log.substr(log.find(" | ")),
            " | Error: unknown action 'no_such_action' | {\"action\":\"no_such_action\"}\n");
}

TEST_F(ClientAgainstEngine, SessionRepliesPairWithTheirLines) {
  const std::string input = engine_.dir() + "/session.txt";
  std::string want;
  {
    std::ofstream in(input);
    for (int i = 0; i < 500; ++i) {
      in << "{ \"action\" : \"act" << i << "\" }\n";
      if (i % 50 == 0) in << "{not json}\n";
      want += "Error: unknown action 'act" + std::to_string(i) + "'\n";
    }
  }
  std::ostringstream out, err;
  SessionSettings s{input, UnixEndpoint{engine_.socket()}, {5, 0}, false};
  auto r = run_session(
      s,
      [](std::vector<std::string>) -> std::variant<BuildStep, SessionLineError> {
        // Lines that begin with a brace are taken as JSON, even malformed ones, so this parser for
        // command words has no part in the result.
        return SessionLineError{"not used"};
      },
      ClientIo{0, &out, &err});
  ASSERT_TRUE(r.ok()) << r.error().diagnostic();
  EXPECT_EQ(out.str(), want);
  const std::string errors = err.str();
  // One line for each bad input line: a JSON error is reported and the session carries on.
  EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 10) << errors;
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(errors.rfind("Error: invalid JSON on line 2: ", 0), 0u) << errors;
}

TEST_F(ClientAgainstEngine, ProgramOneShotAndSession) {
  using testing::run_cli;
  const std::string fail_log = engine_.dir() + "/program_fail.log";
  // The k=v argument becomes a string field of the request, as the log line below shows.
  auto one = run_cli({"--socket", engine_.socket(), "--fail-log", fail_log, "send", "no_such_action", "k=v"});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "Error: unknown action 'no_such_action'\n");
  const std::string log = velmora::test::read_file(fail_log);
  ASSERT_NE(log.find(" | "), std::string::npos) << log;
  EXPECT_EQ(log.substr(log.find(" | ")),
            " | Error: unknown action 'no_such_action' | {\"action\":\"no_such_action\",\"k\":\"v\"}\n");

  // Mixes command lines with a JSON line. The comment yields neither a reply nor an error, and the
  // single quotes keep "third action" together as one word.
  const std::string input =
      "send first_action\n"
      "# a comment\n"
      "{\"action\": \"second_action\"}\n"
      "send 'third action'\n";
  auto session = run_cli({"--socket", engine_.socket(), "session"}, {}, input);
  EXPECT_EQ(session.status, 0) << session.err;
  EXPECT_EQ(session.out,
            "Error: unknown action 'first_action'\nError: unknown action 'second_action'\n"
            "Error: unknown action 'third action'\n");
  EXPECT_EQ(session.err, "");
}

}  // namespace
}  // namespace velmora::cli
