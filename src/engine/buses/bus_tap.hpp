#pragma once
// The bus tap: renders what the tracks routed to one bus produce from their
// beginning, summed into one stereo 32-bit float WAV file. The render runs
// on the write pool through private voices (fresh effect instances,
// private peak, send and duck cells), so the live tracks are not disturbed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

inline constexpr std::size_t kBusTapDefaultFrames = 96000;
inline constexpr std::size_t kBusTapMaxFrames = 2000000;

// tap_frames: absent gives 96000, 0 gives 1, at most 2,000,000.
std::size_t bus_tap_frames(std::optional<std::size_t> requested);

struct BusTapMix {
  std::vector<float> lr;   // interleaved stereo, `frames` frames
  std::size_t frames = 0;  // the requested count, 0 when no track was routed
  std::uint32_t rate = 48000;
};

// A routed track with the bus and master chains built afresh from their
// templates for the render (absent: the build failed, and the render copies
// the live instances' settings instead).
struct BusTapTrack {
  Track track;
  std::optional<EffectChain> bus_chain;
  std::optional<EffectChain> master_chain;
};

// The sum of the tracks (map order; the last one's rate is the file's), each
// rendered from its first frame through a private voice, brought to the
// file's rate and scaled by `gain` (on top of the bus gain the voice itself
// applies). Blocking work.
BusTapMix render_bus_tap(std::vector<BusTapTrack> tracks, const std::shared_ptr<Bus>& bus, std::size_t frames,
                         const TrackContext& engine);

// "OK: bus_tap '{}' wrote {} frames to {}" or an error reply.
asio::awaitable<std::string> cmd_bus_tap(std::string bus, std::string path, std::optional<std::size_t> frames,
                                         TrackContextHandle engine);

}  // namespace velmora
