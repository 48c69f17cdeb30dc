#pragma once
// The engine program started bare in a fresh /tmp directory, listening on a
// Unix socket there (engine.sock), with no VELMORA_* variable from outside;
// stdout and stderr go to engine.out. Stopped with SIGTERM and reaped on
// destruction, and its directory removed.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "support/temp_dir.hpp"

namespace velmora::test {

class SocketEngine {
 public:
  // `dir_prefix` names the directory, as TempDir's prefix does.
  explicit SocketEngine(std::string_view dir_prefix);
  ~SocketEngine();
  SocketEngine(const SocketEngine&) = delete;
  SocketEngine& operator=(const SocketEngine&) = delete;

  // Waits (up to about ten seconds) until the socket is there; false, with
  // the engine's output in *output, when it ended first or never appeared.
  bool wait_socket(std::string* output);

  const std::string& socket() const { return socket_; }
  const std::string& dir() const { return dir_; }

 private:
  TempDir tmp_;
  std::string dir_, socket_;
  pid_t pid_ = -1;
  bool exited_ = false;
};

}  // namespace velmora::test
