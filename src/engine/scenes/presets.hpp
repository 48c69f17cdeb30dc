#pragma once
// Presets: loading and applying the bus layout and the routing of tracks,
// saving it, and morphing towards a preset over a duration.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/protocol/preset.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Sets the preset's parents in file order. A parent that would close a cycle
// in the graph as it stands is skipped (the bus keeps its parent); each skip
// gives one warning line.
std::vector<std::string> apply_preset_parents(TrackContext& engine, const std::vector<PresetBus>& buses,
                                              const std::vector<std::shared_ptr<Bus>>& targets);

// Buses, routes, then a rebuild of the chains of the routed tracks the
// pattern accepts. Always "OK: preset applied" (plus any skip warnings).
asio::awaitable<std::string> apply_preset(Preset preset, std::optional<std::string> pattern, TrackContextHandle engine);

asio::awaitable<std::string> cmd_load_preset(std::string file, TrackContextHandle engine);
asio::awaitable<std::string> cmd_load_preset_tracks(std::string file, std::string name, TrackContextHandle engine);

// The preset file text of the engine's buses and routed tracks.
std::string encode_preset(const Preset& preset);
// The engine's buses and routed tracks, copied under both maps' read locks.
Preset preset_snapshot(TrackContext& engine);
asio::awaitable<std::string> cmd_save_preset(std::string file, TrackContextHandle engine);

struct BusGainRamp {
  std::shared_ptr<Bus> bus;
  float from = 1.0f;
  float to = 1.0f;
};
asio::awaitable<void> preset_morph_ramp(std::vector<BusGainRamp> ramps, float duration);
asio::awaitable<std::string> cmd_preset_morph(std::string file, float duration, TrackContextHandle engine);

}  // namespace velmora
