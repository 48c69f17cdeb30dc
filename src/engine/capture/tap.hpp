#pragma once
// The inline tap: renders the first frames of every playing track, each from
// its start through a private voice and source, into one stereo 32-bit float
// WAV file at the output rate. The tracks' own playback is not disturbed.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

struct TrackContext;

inline constexpr const char* kDefaultTapPath = "/tmp/engine_tap.wav";

// tap_frames: absent gives 96000, 0 gives 1, at most 1,000,000.
std::size_t tap_frame_limit(std::optional<std::size_t> frames);

// "OK: tap wrote {} frames to {} (sr={})" or "Error: tap failed to write '{}': {}".
std::string cmd_tap(const std::optional<std::string>& path, std::optional<std::size_t> frames, TrackContext& engine);

}  // namespace velmora
