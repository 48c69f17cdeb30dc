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
#include "engine/tracks/track_context.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/stop_tracks.hpp"

namespace velmora {

struct LoadOptions;

// The play options of a request, as the dispatcher draws them from a Command.
struct PlayRequest {
  std::string name;
  std::string file;
  float volume = 1.0f;
  float fadein = 0.0f;
  float pan = 0.0f;
  float pitch = 0.0f;
  std::optional<std::string> volume_expr, fadein_expr, pan_expr, pitch_expr;
  std::optional<float> time_stretch;
  bool formant = false;
  std::optional<float> play_duration;
  std::optional<float> repeat_delay;
  std::optional<std::string> repeat_delay_expr;
  float start_at = 0.0f;
  std::uint8_t spatial_mode = 2;
  bool replace = false;
  bool replace_on_end = false;
  bool reverse = false;
  std::optional<float> loop_start, loop_end;
  std::optional<float> air_absorption, occlusion;
  std::optional<std::string> effect_preset;
  std::optional<float> stop_on_invalid;
  std::chrono::nanoseconds load_timeout{0};
  bool priority = false;
  bool stream = false;
  std::optional<CommandOrigin> origin;
  YtdlpOverrides ytdlp;
};

// Fractions are limited to 0..1; the pitch is `pitch`, else `semitones`.
PlayRequest play_request_from_command(const Command& cmd, const LoadOptions& load,
                                      const std::optional<CommandOrigin>& origin, const YtdlpOverrides& ytdlp);

// The start arguments of a play request (looping as given).
StartTrackArgs start_args_from_play(const PlayRequest& req, bool loop);

asio::awaitable<std::string> cmd_play(PlayRequest req, TrackContextHandle engine);
asio::awaitable<std::string> cmd_loop(PlayRequest req, TrackContextHandle engine);

}  // namespace velmora
