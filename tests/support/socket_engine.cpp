/*
 * Starts the engine as a child process whose environment points it at a socket in a temporary
 * directory. The constructor does not wait for the engine: wait_socket polls for the socket file
 * and may find the child ended. pid_ and exited_ then tell the destructor whether a child is left
 * to stop and reap.
 */
#include "support/socket_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/velmora_test.hpp"

extern char** environ;

namespace velmora::test {

SocketEngine::SocketEngine(std::string_view dir_prefix)
    : tmp_(dir_prefix), dir_(tmp_.path()), socket_(dir_ + "/engine.sock") {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string v = *e;
    if (v.rfind("VELMORA_", 0) == 0) continue;  // no endpoint or config from outside
    env.push_back(v);
  }
  env.push_back("VELMORA_ENGINE_SOCK=" + socket_);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string log = dir_ + "/engine.out";
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the open of 1, so both streams share one file offset and do not overwrite each
  // other.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string bin = VELMORA_ENGINE_BIN;
  char* argv[] = {bin.data(), dir_.data(), nullptr};
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

SocketEngine::~SocketEngine() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

bool SocketEngine::wait_socket(std::string* output) {
  // 500 looks 20 ms apart make the ten seconds.
  for (int i = 0; i < 500; ++i) {
    struct stat st {};
    if (::stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    int status;
    if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) == pid_) {
      // waitpid has reaped the child by now, so the destructor must not signal that pid again.
      exited_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  *output = read_file(dir_ + "/engine.out");
  return false;
}

}  // namespace velmora::test
