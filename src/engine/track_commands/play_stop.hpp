#pragma once
// The play, loop and stop actions, the removal task a stop spawns and the
// pre-start stop that starters call to clear the way for a new track.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio.hpp>

#include "engine/protocol/command.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/play_request.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/stop_tracks.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

asio::awaitable<std::string> cmd_play(PlayOptions play, TrackContextHandle engine);
asio::awaitable<std::string> cmd_loop(PlayOptions play, TrackContextHandle engine);

}  // namespace velmora
