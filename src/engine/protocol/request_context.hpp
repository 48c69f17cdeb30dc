#pragma once
// What travels with one request through handle_command, the dispatcher and
// the handlers: its nesting depth and its yt-dlp overrides. Passed
// explicitly (coroutines move between threads, so no thread-local state).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct YtdlpOverrides {
  std::optional<std::uint64_t> timeout_ms;
  std::optional<std::string> bin;
  std::optional<std::string> format;
  std::optional<std::uint32_t> retries;
  std::optional<std::uint32_t> max_seconds;
  std::optional<std::vector<std::string>> extra_args;

  bool operator==(const YtdlpOverrides&) const = default;
};

// The object and option whose command started a track.
struct CommandOrigin {
  std::string object;
  std::string option;
  bool operator==(const CommandOrigin&) const = default;
};

inline constexpr unsigned kMaxCommandDepth = 32;

struct RequestContext {
  unsigned depth = 0;  // 1 for a request from a socket
  YtdlpOverrides ytdlp;
};

}  // namespace velmora
