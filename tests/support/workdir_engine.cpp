/*
 * The constructor builds the child's environment, spawns the engine with the work directory as its
 * argument, then polls the socket until a client connects or the attempts run out. It reports no
 * failure itself: connected() stays false and request() returns a placeholder string. The
 * destructor drops the client before it signals and reaps the child.
 */
#include "support/workdir_engine.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace velmora::test {

WorkdirEngine::WorkdirEngine(const std::filesystem::path& workdir, std::vector<std::string> extra_env,
                             OuterVelmoraEnv outer, int connect_attempts)
    : sock_((workdir / "engine.sock").string()) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    const std::string_view v = *e;
    if (outer == OuterVelmoraEnv::DropAll) {
      if (v.rfind("VELMORA_", 0) == 0) continue;  // only what the test sets
    } else if (std::strncmp(*e, "VELMORA_ENGINE_SOCK=", 20) == 0 ||
               std::strncmp(*e, "VELMORA_ENGINE_TCP_ADDR=", 24) == 0) {
      continue;
    }
    env_store.emplace_back(v);
  }
  env_store.push_back("VELMORA_ENGINE_SOCK=" + sock_);
  for (auto& e : extra_env) env_store.push_back(std::move(e));
  std::vector<char*> envp;
  // Pointers are taken only once env_store is complete, since a growing vector would move its
  // strings and leave them dangling.
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = VELMORA_ENGINE_BIN, dir = workdir.string();
  char* argv[] = {bin.data(), dir.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, (workdir / "engine.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, (workdir / "engine.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // A pid_ of -1 skips the polling below and the destructor's kill, where -1 would address every
  // process the user may signal.
  if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  // Each try sleeps first, so 40 failed attempts take at least 1 s.
  for (int i = 0; i < connect_attempts && pid_ > 0 && !client_; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    client_ = LineClient::connect_unix(sock_);
  }
}

WorkdirEngine::~WorkdirEngine() {
  client_.reset();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

std::string WorkdirEngine::request(const nlohmann::json& cmd) {
  if (!client_) return "<no connection>";
  return client_->request(cmd.dump(), 20s).value_or("<no reply>");
}

}  // namespace velmora::test
