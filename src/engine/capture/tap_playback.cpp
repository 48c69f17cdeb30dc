#include "engine/capture/tap_playback.hpp"

#include <algorithm>

#include "base/replace_file.hpp"

#include "engine/tracks/playback_tap.hpp"

namespace velmora {

std::string cmd_tap_playback(PlaybackTapState& taps, const std::optional<std::string>& tap_file, std::size_t frames) {
  const std::string path = tap_file && !tap_file->empty() ? *tap_file : kTapDefaultPath;
  const auto n = static_cast<std::uint32_t>(std::clamp<std::size_t>(frames, 1, kTapMaxFrames));
  // The taps write later, when their tracks end: the target is checked now,
  // without creating or truncating it.
  if (auto checked = check_write_target(path); !checked)
    return write_failure_reply("Error: cannot write the playback tap to '" + path + "': ", checked.error());
  taps.set(PlaybackTapSetting{path, n});
  return "OK: playback tap armed -> " + path + " (" + std::to_string(n) + " frames)";
}

}  // namespace velmora
