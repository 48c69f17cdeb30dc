#pragma once
// Background music: one track plays a random file of a directory or
// wildcard pattern and, each time it ends, a new random pick after the
// repeat delay. Sent again for a paused playlist of the same name (without
// replace), it brings the playlist back with time-resume.
#include <string>

#include <asio.hpp>

#include "engine/tracks/play_options.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The playlist pattern of a file text: the text itself when it holds '*' or
// '?', "{dir}/*" for an existing directory (trailing '/' cut), else none.
std::optional<std::string> background_pattern(const std::string& file);

asio::awaitable<std::string> cmd_background(PlayOptions play, TrackContextHandle engine);

}  // namespace velmora
