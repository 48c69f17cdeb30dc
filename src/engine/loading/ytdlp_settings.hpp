#pragma once
// Engine-wide defaults for running yt-dlp, and the request's overrides of
// them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/protocol/request_context.hpp"

namespace velmora {

struct YtdlpSettings {
  std::string bin = "yt-dlp";
  std::string format = "bestaudio[ext=m4a]/bestaudio";
  std::uint64_t timeout_ms = 20000;
  std::uint32_t retries = 0;
  std::optional<std::uint32_t> max_seconds;
  std::vector<std::string> extra_args;
};

// Read from the environment once, at start-up.
YtdlpSettings ytdlp_settings_from_env();

// The engine's settings with the request's overrides applied.
YtdlpSettings effective_ytdlp_settings(const YtdlpSettings& engine_settings, const RequestContext& ctx);

}  // namespace velmora
