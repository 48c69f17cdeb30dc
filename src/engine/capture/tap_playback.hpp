#pragma once
// Arming the playback tap by command: every track source built afterwards
// records its first frames into the tap file.
#include <cstddef>
#include <optional>
#include <string>

#include "engine/tracks/playback_tap.hpp"

namespace velmora {

// tap_file absent or empty: "/tmp/playback_tap.wav"; frames 0 give 1, at
// most 1,000,000. "OK: playback tap armed -> {} ({} frames)", once the
// target passes the write rules' check (base/replace_file.hpp); else the
// rules' error, and the earlier setting stays armed. Walks the file system:
// runs on the blocking pool.
std::string cmd_tap_playback(PlaybackTapState& taps, const std::optional<std::string>& tap_file, std::size_t frames);

}  // namespace velmora
