/*
 * Holds one request as a plain record, in which every field but the action is optional, so an
 * absent key can be told from one given a value such as zero.
 */
#pragma once
// Interim request record (replaced by the generated record).
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/core/result.hpp"

namespace velmora {

struct Command {
  std::string action;
  std::optional<std::string> name, file, priority, ytdlp_bin, ytdlp_format, ytdlp_extra_args;
  std::optional<float> volume, pan, pitch;
  std::optional<std::uint64_t> load_timeout_ms, ytdlp_timeout_ms;
  std::optional<std::uint32_t> ytdlp_retries, ytdlp_max_seconds;
  std::optional<bool> stream;
};

Result<Command> command_from_value(const nlohmann::json& v);

}  // namespace velmora
