// Configuration file and environment precedence, seen from outside the
// engine: where it listens, its socket mode and its worker threads.
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "core_support.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

// Starts real engine processes under different config files, environment variables and working
// directories, then checks the result from outside: which address answers, the mode bits of the
// socket file, how many threads run and what lands on stderr. The temporary directory is declared
// before the engine in each test, so it outlives the process that uses it. A failed stat gives a
// value with every bit set, which no masked mode can equal, so a missing socket fails the
// comparison.
mode_t socket_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  // The mask drops the file type bits: a socket of mode 0140600 comes out as 0600.
  return st.st_mode & 07777;
}

// Threads of a process, after they have had a moment to settle.
std::size_t thread_count(pid_t pid) {
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t n = 0;
  std::error_code ec;
  // Linux keeps one entry per thread in this directory. With the error code nothing throws: if the
  // process is gone, the loop ends and the count is 0.
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

class Config : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!engine_output_available()) GTEST_SKIP() << "no audio output reachable (run inside scripts/test.sh)";
  }
};

TEST_F(Config, SocketFromConfigurationFile) {
  TempDir cfg;
  auto sock = cfg / "from-config.sock";
  auto path = cfg.write("v.toml", "socket = \"" + sock.string() + "\"\n");
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  o.socket_path = sock;
  o.set_env["VELMORA_CONFIG"] = path.string();
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  auto c = LineClient::connect_unix(sock);
  ASSERT_TRUE(c);
  // The reply to a made-up action quotes its name, so it proves a full round trip without changing
  // anything in the engine.
  EXPECT_EQ(c->request(req("cfg")), "Error: unknown action 'cfg'");
  EXPECT_EQ(e.stderr_text(), "");
}

TEST_F(Config, TcpAddressInConfigurationWinsOverItsSocket) {
  TempDir cfg;
  int port = free_tcp_port();
  auto path = cfg.write("v.toml", "socket = \"" + (cfg / "no.sock").string() +
                                      "\"\ntcp_addr = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  EngineOptions o;
  o.listen = Listen::AsEnvironmentSays;
  o.tcp_port = port;
  o.set_env["VELMORA_CONFIG"] = path.string();
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_FALSE(file_exists(cfg / "no.sock"));
  auto c = LineClient::connect_tcp("127.0.0.1", port);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request(req("tcp_cfg")), "Error: unknown action 'tcp_cfg'");
}

TEST_F(Config, EnvironmentSocketWinsOverConfigurationTcp) {
  TempDir cfg;
  int port = free_tcp_port();
  auto path = cfg.write("v.toml", "tcp_addr = \"127.0.0.1:" + std::to_string(port) + "\"\n");
  EngineOptions o;  // private Unix socket through the environment
  o.set_env["VELMORA_CONFIG"] = path.string();
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_FALSE(LineClient::connect_tcp("127.0.0.1", port).has_value());
}

TEST_F(Config, DefaultFileIsReadFromTheNewWorkingDirectory) {
  TempDir work;
  work.write("config/velmora.toml", "socket_mode = \"0640\"\n");
  EngineOptions o;
  // The directory goes in as the command-line argument, and the file is looked up as
  // config/velmora.toml below it.
  o.args = {work.path().string()};
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_EQ(socket_mode(e.socket_path()), 0640u);
}

TEST_F(Config, EmptyConfigVariableReadsNoFile) {
  TempDir work;
  // Two traps: reading this file would show up either as mode 0640 or as a warning about the bad
  // thread count.
  work.write("config/velmora.toml", "socket_mode = \"0640\"\nworker_threads = \"bad\"\n");
  EngineOptions o;
  o.args = {work.path().string()};
  o.set_env["VELMORA_CONFIG"] = "";
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_EQ(socket_mode(e.socket_path()), 0600u);
  EXPECT_EQ(e.stderr_text(), "");
}

TEST_F(Config, OneBadValueDiscardsTheWholeFile) {
  TempDir cfg;
  // The valid key stands before the bad one, so values applied while still parsing would leave
  // 0666 behind.
  auto path = cfg.write("v.toml", "socket_mode = \"0666\"\nworker_threads = -3\n");
  EngineOptions o;
  o.set_env["VELMORA_CONFIG"] = path.string();
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_EQ(socket_mode(e.socket_path()), 0600u) << "the valid key of a bad file is ignored too";
  std::string err = e.stderr_text();
  // A find from the end limited to position 0 is a prefix test; the parser's own wording after it
  // is left open.
  EXPECT_EQ(err.rfind("Warning: failed to parse config " + path.string() + ": ", 0), 0u) << err;
  auto c = LineClient::connect(e);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->request(req("still_runs")), "Error: unknown action 'still_runs'");
}

TEST_F(Config, UnreadableConfigurationWarnsAndStartUpGoesOn) {
  TempDir cfg;
  // A directory under the file's name fails at reading, not at parsing, and does so even for root,
  // whom permission bits would not stop.
  std::filesystem::create_directory(cfg / "dir.toml");
  EngineOptions o;
  o.set_env["VELMORA_CONFIG"] = (cfg / "dir.toml").string();
  EngineProcess e(o);
  VELMORA_START_ENGINE(e);
  EXPECT_EQ(e.stderr_text().rfind("Warning: failed to read config " + (cfg / "dir.toml").string() + ": ", 0), 0u)
      << e.stderr_text();
}

TEST_F(Config, WorkerThreadsFromEnvironmentThenFile) {
  TempDir cfg;
  auto six = cfg.write("six.toml", "worker_threads = 6\n");
  // Each call runs a fresh engine on the same file, and that engine is gone before the next call.
  // The lambda returns a value, so it has to use EXPECT; ASSERT would not compile here.
  auto run = [&](std::optional<std::string> env) {
    EngineOptions o;
    o.set_env["VELMORA_CONFIG"] = six.string();
    if (env) o.set_env["VELMORA_WORKER_THREADS"] = *env;
    auto e = std::make_unique<EngineProcess>(o);
    EXPECT_EQ(e->start(), StartOutcome::Ready) << e->describe();
    return thread_count(e->pid());
  };
  std::size_t from_file = run(std::nullopt);
  std::size_t env_three = run(std::string("3"));
  std::size_t env_abc = run(std::string("abc"));
  std::size_t env_zero = run(std::string("0"));
  std::size_t env_ten = run(std::string("+10"));
  // Only differences are compared, because the process also has threads that are not workers: 6
  // from the file less 3 from the variable is 3, whatever the rest amount to.
  EXPECT_EQ(from_file - env_three, 3u) << "the variable beats the file";
  EXPECT_EQ(env_abc, from_file) << "an unusable variable leaves the file's value";
  EXPECT_EQ(env_zero, from_file) << "0 in the variable counts as absent";
  // The leading plus is accepted, and 10 - 6 = 4. The counts are unsigned, so a smaller count
  // would wrap to a huge number and still fail.
  EXPECT_EQ(env_ten - from_file, 4u);
}

}  // namespace
}  // namespace velmora::test
