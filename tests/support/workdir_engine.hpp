#pragma once
// The engine program run in a given working directory on a private socket
// there (engine.sock), stdout/stderr to engine.out/engine.err, with one
// connection opened as soon as it accepts. Stopped with SIGTERM (by its pid)
// and reaped on destruction; the directory is left to the caller.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/line_client.hpp"

namespace velmora::test {

// Which VELMORA_* variables of the test's own environment the engine sees.
enum class OuterVelmoraEnv {
  KeepAllButEndpoint,  // all except VELMORA_ENGINE_SOCK and VELMORA_ENGINE_TCP_ADDR
  DropAll,             // none: only what the test sets
};

class WorkdirEngine {
 public:
  // `extra_env` entries ("NAME=value") are added after the socket variable;
  // the connection is tried `connect_attempts` times, 25 ms apart.
  WorkdirEngine(const std::filesystem::path& workdir, std::vector<std::string> extra_env, OuterVelmoraEnv outer,
                int connect_attempts);
  ~WorkdirEngine();
  WorkdirEngine(const WorkdirEngine&) = delete;
  WorkdirEngine& operator=(const WorkdirEngine&) = delete;

  bool connected() const { return client_.has_value(); }

  // One request line out, one reply line back ("<no reply>" when none came
  // within 20 s).
  std::string request(const nlohmann::json& cmd);

 private:
  std::string sock_;
  pid_t pid_ = -1;
  std::optional<LineClient> client_;
};

}  // namespace velmora::test
