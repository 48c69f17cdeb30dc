#pragma once
// The listener, the accept loop and the per-connection line protocol.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/runtime.hpp"
#include "engine/app/config.hpp"
#include "engine/app/engine.hpp"
#include "engine/app/startup_error.hpp"

namespace velmora {

struct ListenEndpoint {
  enum class Kind { Tcp, Unix } kind = Kind::Unix;
  std::string address;
  bool operator==(const ListenEndpoint&) const = default;
};

inline constexpr const char* kDefaultSocketPath = "/tmp/velmora_engine.sock";
inline constexpr mode_t kDefaultSocketMode = 0600;
inline constexpr std::size_t kMaxRequestLine = 16u * 1024 * 1024;
inline constexpr std::size_t kLineQueueCapacity = 1024;

ListenEndpoint choose_listen_endpoint(const EngineConfig& cfg);
std::string choose_hrtf_path(const EngineConfig& cfg);
// Permission bits of the socket file: VELMORA_SOCKET_MODE, then the
// configuration's socket_mode, else 0600. A bad value gives a warning text.
mode_t choose_socket_mode(const EngineConfig& cfg, std::string* warning);
bool is_loopback_host(const std::string& address);

// The reply as it goes on the wire, and whether it belongs in the error log.
bool reply_goes_to_error_log(std::string_view escaped_reply);

// Whether a request line is an HTTP request line ("POST / HTTP/1.1") or a
// "Host:" header line, which end a TCP connection unrun.
bool looks_like_http(std::string_view line);

struct ServerSettings {
  EngineConfig config;
  std::uint64_t load_threads = 2;
  std::uint64_t load_timeout_ms = 5000;
  std::uint64_t cache_bytes = 16777216;
  std::optional<std::uint64_t> memory_budget_bytes;  // none: the default
  std::uint64_t max_tracks = 4096;
};

// The root task: builds the Engine, prints the ready line, binds and accepts
// for ever. Returns only with the error that ended it.
asio::awaitable<StartupError> async_main(ServerSettings settings, Runtime* runtime, std::shared_ptr<BlockingPool> pool);

}  // namespace velmora
