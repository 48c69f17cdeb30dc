// Start-up of the real engine: the working-directory argument, the listen
// endpoint, the Unix socket file and the output device.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core_support.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

// Runs the engine as a separate process and judges it from outside: by its stdout and stderr text,
// its exit status, the type and mode of the socket file, and its replies to a client. A test fills
// an EngineOptions, builds an EngineProcess from it, and then expects either a ready engine
// through VELMORA_START_ENGINE or a failed start through run_to_exit. Anything that must already
// lie at the socket path is put there between construction and start. An unknown action is the
// usual sign of life, because the error reply repeats the name that was sent.
constexpr const char* kReady = "velmoraware initialised\n";

// Uses lstat, so a symlink reports its own type and not that of its target. A path that cannot be
// examined yields all bits set, which fails S_ISSOCK and matches none of the permission values
// expected below.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode;
}

// Leaves a socket file behind, as a killed engine does.
void make_stale_socket(const std::filesystem::path& p) {
  // Binding creates the file and closing the descriptor does not remove it, so the path stays
  // behind with nobody listening.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The structure starts zeroed and at most size minus one bytes are copied, so the path stays
  // null-terminated.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ::close(fd);
  ASSERT_TRUE(S_ISSOCK(mode_of(p)));
}

class Startup : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no Startup test needs its own check for
    // an output.
    if (!engine_output_available()) GTEST_SKIP() << "no audio output reachable (run inside scripts/test.sh)";
  }
};

// ------------------------------------------------------ working directory

TEST_F(Startup, NoArgumentOrEmptyArgumentChangesNothing) {
  for (bool empty_arg : {false, true}) {
    EngineOptions o;
    if (empty_arg) o.args = {""};
    EngineProcess e(o);
    VELMORA_START_ENGINE(e);
    // Whole-text equality also rules out a "Changed working directory" line for an empty argument.
    EXPECT_EQ(e.stdout_text(), kReady) << "empty argument: " << empty_arg;
    EXPECT_EQ(e.stderr_text().find("Error"), std::string::npos) << e.stderr_text();
  }
}

TEST_F(Startup, DirectoryArgumentBecomesTheWorkingDirectory) {
  TempDir work;
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  // A relative socket path resolves against the new directory.
  o.set_env["VELMORA_ENGINE_SOCK"] = "rel.sock";
  // The engine sees only the relative name; the absolute path here is where the socket should
  // appear once the directory has changed.
  o.socket_path = work / "rel.sock";
  // The two extra arguments must have no effect: the exact stdout below mentions only the first.
  o.args = {work.path().string(), "second", "third"};
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_EQ(e.stdout_text(), "Changed working directory to " + work.path().string() + "\n" + kReady);
  // The socket lies in the new directory and not in the process's own one, which shows that the
  // directory changes before the socket is bound.
  EXPECT_TRUE(S_ISSOCK(mode_of(work / "rel.sock")));
  EXPECT_FALSE(file_exists(e.dir() / "rel.sock"));
  auto c = LineClient::connect_unix(work / "rel.sock");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request(req("in_dir")), unknown("in_dir"));
}

TEST_F(Startup, SymlinkToDirectoryIsAcceptedAndShownAsGiven) {
  TempDir work;
  std::filesystem::create_directory(work / "real");
  std::filesystem::create_directory_symlink(work / "real", work / "link");
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  o.set_env["VELMORA_ENGINE_SOCK"] = "s.sock";
  // The socket is expected under the real directory while stdout must show the link, so the path
  // is printed without being resolved.
  o.socket_path = work / "real" / "s.sock";
  o.args = {(work / "link").string()};
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_EQ(e.stdout_text(), "Changed working directory to " + (work / "link").string() + "\n" + kReady);
}

TEST_F(Startup, ArgumentThatIsNoDirectoryEndsStartUp) {
  TempDir work;
  auto file = work.write("plain.txt", "x");
  // A configuration that would warn proves the configuration is not read yet.
  auto bad_cfg = work.write("bad.toml", "worker_threads = \"x\"\n");
  // `shown` is the path as the error prints it. It equals `arg` for plain paths, but the byte ff,
  // which is not valid UTF-8, becomes the replacement character (ef bf bd), and quotes and
  // backslashes each gain a backslash.
  struct Case {
    std::string arg, shown;
  } cases[] = {
      {file.string(), file.string()},
      {(work / "missing").string(), (work / "missing").string()},
      {(work / "missing" / "deeper").string(), (work / "missing" / "deeper").string()},
      {(work / "bad\xff"
               "name")
           .string(),
       (work / "bad\xef\xbf\xbd"
               "name")
           .string()},
      {(work / "quote\"back\\slash").string(), (work / "quote\\\"back\\\\slash").string()},
  };
  for (auto& c : cases) {
    EngineOptions o;
    o.args = {c.arg};
    o.set_env["VELMORA_CONFIG"] = bad_cfg.string();
    EngineProcess e(o);
    RunResult r = e.run_to_exit();
    ASSERT_TRUE(r.exited) << c.arg;
    EXPECT_EQ(r.exit_status, 1) << c.arg;
    // Not even the ready line is printed, unlike the bind failures further down, which come after
    // it.
    EXPECT_EQ(r.out, "") << c.arg;
    // Comparing all of stderr also shows that no warning about the bad configuration was written.
    EXPECT_EQ(r.err, "Error: \"Requested working directory '" + c.shown + "' is not a directory\"\n") << c.arg;
  }
}

// ------------------------------------------------------------- endpoints

TEST_F(Startup, TcpVariableWinsOverSocketVariable) {
  // Both endpoint variables are set, so the reply over TCP together with the missing socket file
  // shows which one was used.
  int port = free_tcp_port();
  TempDir other;
  auto sock = other / "also.sock";
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  o.tcp_port = port;
  o.set_env["VELMORA_ENGINE_TCP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  o.set_env["VELMORA_ENGINE_SOCK"] = sock.string();
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  auto c = LineClient::connect_tcp("127.0.0.1", port);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request(req("via_tcp")), unknown("via_tcp"));
  EXPECT_FALSE(file_exists(sock)) << "no Unix socket when TCP is chosen";
  EXPECT_EQ(e.stderr_text(), "") << "no warning for a loopback listener";
}

TEST_F(Startup, LocalhostNameResolves) {
  int port = free_tcp_port();
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  o.tcp_port = port;
  o.set_env["VELMORA_ENGINE_TCP_ADDR"] = "localhost:" + std::to_string(port);
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  // Connecting by number shows that the name led to a listener on the IPv4 loopback address.
  auto c = LineClient::connect_tcp("127.0.0.1", port);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request(req("by_name")), unknown("by_name"));
  EXPECT_EQ(e.stderr_text().find("Warning"), std::string::npos) << e.stderr_text();
}

TEST_F(Startup, BadTcpAddresses) {
  // Two failures are told apart. Text without a colon is no socket address at all, while text with
  // a colon but an unusable port gets the port error: 99999 is above 65535, "http" is not a
  // number, and "localhost:" has nothing after the colon.
  struct Case {
    std::string addr;
    std::string error;
  } cases[] = {
      {"", "Error: \"invalid socket address\"\n"},           {"127.0.0.1", "Error: \"invalid socket address\"\n"},
      {"localhost", "Error: \"invalid socket address\"\n"},  {"127.0.0.1:99999", "Error: \"invalid port value\"\n"},
      {"localhost:http", "Error: \"invalid port value\"\n"}, {"localhost:", "Error: \"invalid port value\"\n"},
  };
  for (auto& c : cases) {
    // The socket variable and a configuration are not consulted.
    TempDir cfg;
    // Both alternative sockets would lie in this private directory, so the two file checks at the
    // end of the loop would reveal a fallback to either.
    auto path = cfg.write("c.toml", "socket = \"" + (cfg / "cfg.sock").string() + "\"\n");
    EngineOptions o;
    o.listen = Listen::AsEnvironmentSays;
    o.set_env["VELMORA_ENGINE_TCP_ADDR"] = c.addr;
    o.set_env["VELMORA_ENGINE_SOCK"] = (cfg / "env.sock").string();
    o.set_env["VELMORA_CONFIG"] = path.string();
    EngineProcess e(o);
    RunResult r = e.run_to_exit();
    ASSERT_TRUE(r.exited) << c.addr;
    EXPECT_EQ(r.exit_status, 1) << c.addr;
    EXPECT_EQ(r.out, kReady) << c.addr << ": the ready line comes before binding";
    EXPECT_EQ(r.err, c.error) << c.addr;
    EXPECT_FALSE(file_exists(cfg / "env.sock"));
    EXPECT_FALSE(file_exists(cfg / "cfg.sock"));
  }
}

TEST_F(Startup, NonLoopbackTcpListenerWarns) {
  // A documentation address that is not on this machine: the warning comes
  // before binding, and binding then fails, so nothing listens beyond
  // loopback.
  int port = free_tcp_port();
  std::string addr = "192.0.2.1:" + std::to_string(port);
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  o.set_env["VELMORA_ENGINE_TCP_ADDR"] = addr;
  EngineProcess e(o);
  RunResult r = e.run_to_exit();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  // rfind with position 0 can match only at the very start, so this is a "starts with" test; the
  // rest of the text is left open.
  EXPECT_EQ(r.err.rfind("Warning: TCP listener on " + addr + " has no authentication\n", 0), 0u) << r.err;
  // The leading newline demands that the error begins a later line, which fixes the order: warning
  // first, bind failure second.
  EXPECT_NE(r.err.find("\nError: "), std::string::npos) << r.err;
}

TEST_F(Startup, EmptySocketVariableFails) {
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  o.set_env["VELMORA_ENGINE_SOCK"] = "";
  EngineProcess e(o);
  RunResult r = e.run_to_exit();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, kReady);
  // Only the prefix is compared, so the wording after it may change without breaking this test.
  EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
}

TEST_F(Startup, OverlongSocketPathFails) {
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  // The path is 5 + 120 + 5 = 130 bytes long, more than the 108 bytes that sun_path holds on
  // Linux.
  o.set_env["VELMORA_ENGINE_SOCK"] = "/tmp/" + std::string(120, 's') + ".sock";
  EngineProcess e(o);
  RunResult r = e.run_to_exit();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.err, "Error: \"path must be shorter than SUN_LEN\"\n");
}

// ------------------------------------------------------ the socket file

TEST_F(Startup, SocketModeDefaultsTo0600UnderAnyMask) {
  // On Linux a bare bind would give 0777, 0755 and 0700 under these masks. None of them is 0600,
  // so the engine has to set the mode itself.
  for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
    EngineOptions o;
    o.umask = mask;
    EngineProcess e(o);
    VELMORA_START_ENGINE(e);
    // The mask 07777 drops the file type bits and keeps the permission and special bits.
    EXPECT_EQ(mode_of(e.socket_path()) & 07777, 0600u) << "mask " << mask;
  }
}

TEST_F(Startup, SocketModeWidenedByVariableOrConfiguration) {
  // The third case sets both sources and expects 0640, so the variable wins over the
  // configuration. In the last two, "banana" is no number and 9 is no octal digit; both fall back
  // to 0600 with a warning.
  struct Case {
    std::optional<std::string> env, cfg;
    mode_t mode;
    bool warns;
  } cases[] = {
      {std::string("0666"), std::nullopt, 0666, false},
      {std::nullopt, std::string("0660"), 0660, false},
      {std::string("0640"), std::string("0666"), 0640, false},
      {std::string("banana"), std::nullopt, 0600, true},
      {std::nullopt, std::string("9"), 0600, true},
  };
  for (auto& c : cases) {
    TempDir cfgdir;
    EngineOptions o;
    // This mask would strip all group and other bits, so 0666 can only come out if the requested
    // mode is applied regardless of it.
    o.umask = 077;
    if (c.env) o.set_env["VELMORA_SOCKET_MODE"] = *c.env;
    if (c.cfg) o.set_env["VELMORA_CONFIG"] = cfgdir.write("c.toml", "socket_mode = \"" + *c.cfg + "\"\n").string();
    EngineProcess e(o);
    VELMORA_START_ENGINE(e);
    EXPECT_EQ(mode_of(e.socket_path()) & 07777, c.mode) << c.env.value_or("-") << "/" << c.cfg.value_or("-");
    // Picks the text the warning must quote, with the same precedence as the engine: the variable
    // first, then the configuration.
    std::string bad = c.env ? *c.env : c.cfg.value_or("");
    if (c.warns)
      EXPECT_EQ(e.stderr_text(), "Warning: invalid socket mode '" + bad + "'; using 0600\n");
    else
      EXPECT_EQ(e.stderr_text(), "");
  }
}

TEST_F(Startup, StaleSocketAndDanglingLinkAreReplaced) {
  for (bool dangling : {false, true}) {
    // The process is built before the leftover is made, because it supplies the directory and the
    // socket path.
    EngineProcess e;
    if (dangling)
      std::filesystem::create_symlink(e.dir() / "nowhere", e.socket_path());
    else
      make_stale_socket(e.socket_path());
    VELMORA_START_ENGINE(e);
    // mode_of does not follow links, so this fails if the symlink itself is still there.
    EXPECT_TRUE(S_ISSOCK(mode_of(e.socket_path())));
    auto c = LineClient::connect_unix(e.socket_path());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request(req("replaced")), unknown("replaced"));
  }
}

TEST_F(Startup, RegularFileOrDirectoryAtSocketPathIsLeftAlone) {
  for (bool directory : {false, true}) {
    EngineProcess e;
    if (directory) {
      std::filesystem::create_directory(e.socket_path());
      // Content inside the directory lets the check below notice if the engine had emptied or
      // replaced it.
      e.temp().write("engine.sock/inside.txt", "keep");
    } else {
      e.temp().write("engine.sock", "precious data");
    }
    RunResult r = e.run_to_exit();
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, kReady) << "the ready line comes before binding";
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("os error"), std::string::npos) << "a system error: " << r.err;
    if (directory)
      EXPECT_EQ(read_file(e.socket_path() / "inside.txt"), "keep");
    else
      EXPECT_EQ(read_file(e.socket_path()), "precious data");
  }
}

TEST_F(Startup, SymlinkToRegularFileIsLeftAlone) {
  EngineProcess e;
  auto target = e.temp().write("target.txt", "data");
  // The link's target exists and is a regular file, unlike the dangling link above, which may be
  // replaced. Both the link and the data behind it must survive.
  std::filesystem::create_symlink(target, e.socket_path());
  RunResult r = e.run_to_exit();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(read_file(target), "data");
  EXPECT_TRUE(std::filesystem::is_symlink(e.socket_path()));
}

TEST_F(Startup, SecondEngineOnALiveSocketStopsAndTheFirstAnswersOn) {
  EngineProcess first;
  VELMORA_START_ENGINE(first);
  const std::string path = first.socket_path().string();
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  // The second engine gets the first one's path, so the two compete for a single socket file.
  o.set_env["VELMORA_ENGINE_SOCK"] = path;
  o.socket_path = first.socket_path();
  EngineProcess second(o);
  RunResult r = second.run_to_exit();
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.exit_status, 1);
  // The ready line appears even here, so the check for a live listener comes after it.
  EXPECT_EQ(r.out, kReady);
  EXPECT_EQ(r.err, "Error: \"another engine is listening on '" + path + "'\"\n");
  // A fresh connection shows that the second engine did not unlink or take over the file on its
  // way out.
  auto c = LineClient::connect_unix(first.socket_path());
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request(req("who")), unknown("who"));
  // Once the first is gone its socket file is stale: the next engine takes it.
  c->close();
  // The first engine must be dead and reaped before the third starts, or the third would also find
  // a live listener.
  first.kill_and_reap();
  // Checks the precondition of the next step: the kill has left the socket file in place.
  ASSERT_TRUE(S_ISSOCK(mode_of(first.socket_path())));
  EngineProcess third(o);
  VELMORA_START_ENGINE(third);
  auto d = LineClient::connect_unix(first.socket_path());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->request(req("again")), unknown("again"));
}

// ------------------------------------------------------------ no output

TEST(StartupWithoutOutput, FailureTextAndNoReadyLine) {
  // Closes both routes to a device: the ALSA default points at card 99, and the PulseAudio address
  // names a socket that nobody creates. The test stands outside the Startup fixture, so it also
  // runs where no output is reachable.
  TempDir alsa;
  auto conf = alsa.write("asound.conf", "pcm.!default { type hw card 99 }\nctl.!default { type hw card 99 }\n");
  EngineOptions o;
  o.set_env["ALSA_CONFIG_PATH"] = conf.string();
  o.set_env["PULSE_SERVER"] = "unix:" + (alsa / "no-such-server").string();
  EngineProcess e(o);
  RunResult r = e.run_to_exit();
  ASSERT_TRUE(r.exited) << "killed by signal " << r.term_signal << "\n" << r.err;
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out.find("velmoraware initialised"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Error: \"failed to open default output device: "), std::string::npos) << r.err;
  // The output is opened before the ready line and the ready line comes before binding, so a
  // failure here must leave no socket file.
  EXPECT_FALSE(file_exists(e.socket_path()));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace {

TEST_F(Startup, TooManyOpenFilesOnlyPausesTheAcceptLoop) {
  EngineOptions o;
  // The limit has to stay below the 200 clients opened later, yet leave room for what the engine
  // opens while starting.
  o.max_open_files = 120;
  // Few event loops, so their own descriptors fit well under the limit.
  o.set_env["VELMORA_WORKER_THREADS"] = "2";
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  auto log = (e.dir() / "error.log").string();
  {
    // The inner block ends this client before the flood, so it takes no part in the count.
    auto c = LineClient::connect(e);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request("{\"action\":\"error_log_on\",\"file\":\"" + log + "\"}"),
              "OK: error logging enabled, writing to '" + log + "'");
  }
  // More clients than the engine may hold descriptors for: connecting
  // succeeds (the backlog holds them), accepting runs out.
  std::vector<LineClient> clients;
  for (int i = 0; i < 200; ++i) {
    auto c = LineClient::connect(e);
    if (c) clients.push_back(std::move(*c));
  }
  // Failed connections are skipped in the loop, so the total is checked here before front and back
  // are relied on.
  ASSERT_EQ(clients.size(), 200u);
  // Gives the accept loop time to run into the limit before the engine is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(e.running()) << e.describe();
  // The first clients were accepted and are served; the last one waits in
  // the backlog. (The error log cannot record the accept errors: opening the
  // log file needs a descriptor too.)
  EXPECT_EQ(clients.front().request("{\"action\":\"first\"}"),
            std::optional<std::string>("Error: unknown action 'first'"));
  // With 200 connections against a limit of 120, at least 80 cannot be accepted, and the last to
  // arrive is among them. No reply within 500 ms is the expected result.
  EXPECT_EQ(clients.back().request("{\"action\":\"last\"}", std::chrono::milliseconds(500)), std::nullopt);
  ASSERT_TRUE(e.running()) << e.describe();
  clients.clear();
  // Once descriptors are free again, new clients are served.
  std::optional<std::string> reply;
  // Recovery is polled with a new connection each time, up to 50 tries with 100 ms between them.
  // The loop ends at the first reply, whatever it says; its text is checked afterwards.
  for (int i = 0; i < 50 && !reply; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto c = LineClient::connect(e);
    if (c) reply = c->request("{\"action\":\"after_emfile\"}", std::chrono::seconds(2));
  }
  EXPECT_EQ(reply, std::optional<std::string>("Error: unknown action 'after_emfile'"));
  EXPECT_TRUE(e.running());
}

TEST_F(Startup, ZeroLoadAndSpeechThreadsStillStart) {
  TempDir cfg;
  EngineOptions o;
  // Zero threads for both pools must neither stop the start nor block the command sent below.
  o.set_env["VELMORA_CONFIG"] = cfg.write("c.toml", "load_threads = 0\nspeech_threads = 0\n").string();
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  auto c = LineClient::connect(e);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request("{\"action\":\"vwav_debug_on\"}"), "OK: vwav debug on");
}

TEST_F(Startup, HugeWorkerCountNeverAborts) {
  EngineOptions o;
  // This is 2^64 - 1, the largest unsigned 64-bit value, so it parses as a number but can hardly
  // be honoured as a thread count.
  o.set_env["VELMORA_WORKER_THREADS"] = "18446744073709551615";
  EngineProcess e(o);
  auto outcome = e.start();
  // Either outcome is accepted: a clean exit with status 1 and an error text, or an engine that
  // serves commands. Death by a signal fails the test.
  if (outcome != StartOutcome::Ready) {
    auto r = e.wait_exit(std::chrono::seconds(10));
    ASSERT_TRUE(r.has_value()) << e.describe();
    ASSERT_TRUE(r->exited) << "ended by signal " << r->term_signal << ": " << r->err;
    EXPECT_EQ(r->exit_status, 1);
    EXPECT_NE(r->err.find("Error: "), std::string::npos) << r->err;
  } else {
    auto c = LineClient::connect(e);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->request("{\"action\":\"vwav_debug_on\"}"), "OK: vwav debug on");
  }
}

}  // namespace
}  // namespace velmora::test
