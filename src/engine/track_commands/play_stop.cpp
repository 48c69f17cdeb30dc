/*
 * Turns the options of a play or loop request into start arguments and awaits `start_track`, whose
 * reply is returned unchanged. The two commands differ only in the flag given to
 * `start_args_from_play`, false for play and true for loop.
 */
#include "engine/track_commands/play_stop.hpp"

#include <algorithm>
#include <cmath>

#include "base/duration.hpp"
#include "base/log_sink.hpp"
#include "base/runtime.hpp"
#include "engine/protocol/load_options.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/name_pattern.hpp"
#include "engine/tracks/play_request.hpp"
#include "engine/tracks/track_values.hpp"

namespace velmora {

asio::awaitable<std::string> cmd_play(PlayOptions play, TrackContextHandle engine) {
  StartTrackArgs args = start_args_from_play(std::move(play), false);
  co_return co_await start_track(std::move(engine), std::move(args));
}

asio::awaitable<std::string> cmd_loop(PlayOptions play, TrackContextHandle engine) {
  StartTrackArgs args = start_args_from_play(std::move(play), true);
  co_return co_await start_track(std::move(engine), std::move(args));
}

}  // namespace velmora
