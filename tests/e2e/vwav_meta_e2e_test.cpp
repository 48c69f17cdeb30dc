// vwav_meta through the real engine program and its socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/velmora_test.hpp"

namespace {

namespace fs = std::filesystem;

class Engine {
 public:
  Engine() {
    char tmpl[] = "/tmp/velmora_e2e_tracks_XXXXXX";
    dir_ = mkdtemp(tmpl);
    socket_ = dir_ + "/engine.sock";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
      if (std::string(*e).rfind("VELMORA_", 0) != 0) env.emplace_back(*e);
    env.push_back("VELMORA_ENGINE_SOCK=" + socket_);
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    const std::string log = dir_ + "/engine.out";
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::string bin = VELMORA_ENGINE_BIN;
    char* argv[] = {bin.data(), dir_.data(), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Engine() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    fs::remove_all(dir_);
  }
  bool ready(std::string* output) {
    for (int i = 0; i < 500; ++i) {
      struct stat st {};
      if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return connect();
      int status;
      if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    *output = velmora::test::read_file(dir_ + "/engine.out");
    return false;
  }
  std::string request(const std::string& line) {
    const std::string out = line + "\n";
    if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return "<write failed>";
    std::string reply;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') reply.push_back(c);
    return reply;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket_.c_str(), sizeof a.sun_path - 1);
    for (int i = 0; i < 100; ++i) {
      if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string dir_, socket_;
  pid_t pid_ = -1;
  int fd_ = -1;
  bool exited_ = false;
};

TEST(VwavMetaEndToEnd, RepliesThroughTheSocket) {
  Engine engine;
  std::string output;
  if (!engine.ready(&output)) {
    if (output.find("default output device") != std::string::npos)
      GTEST_SKIP() << "no audio output for the engine (run through scripts/test.sh): " << output;
    FAIL() << "engine did not start: " << output;
  }
  struct Case {
    const char* request;
    const char* reply;
  };
  const Case cases[] = {
      {R"({"action":"vwav_meta"})", "Error: vwav_meta requires a track name"},
      {R"({"action":"vwav_meta","name":""})", "Error: vwav_meta requires a track name"},
      {R"({"action":"vwav_meta","name":"door"})", "Error: track 'door' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine.request(c.request), c.reply) << c.request;
}

}  // namespace
