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
#include "engine/app/engine.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/start_track.hpp"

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

asio::awaitable<std::string> cmd_play(PlayRequest req, EngineHandle engine);
asio::awaitable<std::string> cmd_loop(PlayRequest req, EngineHandle engine);

// Stops the named tracks (exact name or '*' pattern; "all" and the empty
// name stop every track). A normal stop fades over `fadeout` seconds (at
// once without a positive fade) and removes the tracks after the fade; a
// soft stop frees the names at once and lets the tracks play out.
asio::awaitable<std::string> cmd_stop(std::string name, float fadeout, bool soft, EngineHandle engine);

// The same with the name matched exactly or as a pattern only (no "all").
asio::awaitable<std::string> stop_tracks_by_rule(std::string name, float fadeout, bool soft, EngineHandle engine);

// Removal after a normal stop: waits fadeout + 0.1 s, then stops and removes
// each listed track that still carries its instance id.
asio::awaitable<void> soft_stop_task(std::vector<std::pair<std::string, std::uint64_t>> list, float fadeout,
                                     EngineHandle engine);

// The removal delay: fadeout + 0.1 s, fadeout counting as 0 unless positive,
// capped by the saturating conversion.
std::chrono::nanoseconds removal_delay(float fadeout);

// With a fade time that is 0 or more and a track in the way (exact, or for a
// name with '*' any name beginning with its prefix), runs a normal stop.
asio::awaitable<void> stop_existing_tracks(EngineHandle engine, std::string name, std::optional<float> fadeout);

}  // namespace velmora
