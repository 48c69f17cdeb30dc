#include "engine/capture/tap_playback.hpp"

#include <algorithm>

#include "engine/tracks/playback_tap.hpp"

namespace velmora {

std::string cmd_tap_playback(PlaybackTapState& taps, const std::optional<std::string>& tap_file, std::size_t frames) {
  const std::string path = tap_file && !tap_file->empty() ? *tap_file : kTapDefaultPath;
  const auto n = static_cast<std::uint32_t>(std::clamp<std::size_t>(frames, 1, kTapMaxFrames));
  taps.set(PlaybackTapSetting{path, n});
  return "OK: playback tap armed -> " + path + " (" + std::to_string(n) + " frames)";
}

}  // namespace velmora
