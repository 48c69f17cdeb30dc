#pragma once
// Start-up settings: environment, then the optional TOML file, then defaults.
#include <cstdint>
#include <optional>
#include <string>

#include "base/env.hpp"

namespace velmora {

struct EngineConfig {
  std::optional<std::uint64_t> worker_threads;
  std::optional<std::uint64_t> load_threads;
  std::optional<std::uint64_t> speech_threads;
  std::optional<std::uint64_t> load_timeout_ms;
  std::optional<std::uint64_t> cache_bytes;
  // The memory budget for decoded and prepared audio, in MB.
  std::optional<std::uint64_t> memory_budget_mb;
  // The most tracks (and rapid shots) at once.
  std::optional<std::uint64_t> max_tracks;
  std::optional<std::string> socket;
  std::optional<std::string> tcp_addr;
  std::optional<std::string> pipe;  // accepted, never used
  std::optional<std::string> hrtf_path;
  // Permission bits of the Unix socket file, as octal text ("0600").
  std::optional<std::string> socket_mode;
  // The output device's period size in frames and its number of periods.
  std::optional<std::uint64_t> output_period_frames;
  std::optional<std::uint64_t> output_periods;
  // Whether the audio threads ask for real-time priority.
  std::optional<bool> realtime;
};

inline constexpr const char* kDefaultConfigPath = "config/velmora.toml";

// Reads VELMORA_CONFIG (or the default path) and parses it. Never fails; at
// most one warning line goes to `warn` (standard error by default).
EngineConfig read_engine_config();
// The parsing half, for a given path and text; warnings into `warning`.
EngineConfig parse_engine_config(const std::string& path, const std::string& text, std::string* warning);

// Resolved numeric settings of start-up.
struct StartupSettings {
  std::uint64_t worker_threads;
  std::uint64_t load_threads;
  std::uint64_t speech_threads;
  std::uint64_t load_timeout_ms;
  std::uint64_t cache_bytes;
  std::uint64_t blocking_pool_max;
  std::uint64_t output_period_frames = 0;
  std::uint64_t output_periods = 0;
  bool realtime = true;
  // VELMORA_MEMORY_BUDGET_MB, then memory_budget_mb, else half of the
  // smaller of physical memory and the control group's limit.
  std::uint64_t memory_budget_bytes = 0;
  // VELMORA_MAX_TRACKS, then max_tracks (0 counts as absent), else 4096.
  std::uint64_t max_tracks = 4096;
};

// A switch from the environment: "1", "true", "on", "yes" (any letter case)
// give true, "0", "false", "off", "no" false; anything else is absent.
std::optional<bool> env_switch(const char* name);

// Processors this process may run on (affinity, reduced to a control-group
// quota), or nullopt when unknown.
std::optional<std::uint64_t> available_processors();

StartupSettings resolve_startup_settings(const EngineConfig& cfg, std::optional<std::uint64_t> processors);

}  // namespace velmora
