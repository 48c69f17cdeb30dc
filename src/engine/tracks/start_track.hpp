#pragma once
// Starting a named track from a file text: resolve, stream or load and
// prepare the clip, build the voice and the source on a new sink, register
// the Track and spawn its control task. The reply is the whole answer to the
// request that asked for the start.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "engine/tracks/track_context.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

struct StartTrackArgs {
  std::string name;
  std::string file;
  std::optional<std::string> volume_expr, fadein_expr, pan_expr, pitch_expr;
  std::optional<std::string> repeat_delay_expr;
  std::optional<std::string> pre_resolved_file;
  std::optional<std::string> effect_preset;
  std::optional<std::pair<std::string, std::string>> origin;
  std::optional<float> time_stretch;
  std::optional<float> duration;  // seconds; negative or non-finite: none
  std::optional<float> repeat_delay;
  std::optional<float> loop_start, loop_end;
  std::optional<float> air_absorption, occlusion;
  std::optional<float> fadeout;
  std::optional<std::chrono::nanoseconds> load_timeout;
  float volume = 1.0f;
  float fadein = 0.0f;
  float pan = 0.0f;
  float pitch = 0.0f;  // semitones
  float start_at = 0.0f;
  bool formant = false;
  bool loop = false;
  bool replace_existing = false;
  bool replace_on_end = false;
  bool force_repeat = false;
  bool reverse = false;
  bool priority = false;
  bool stream = false;
  std::uint8_t spatial_mode = 2;  // 0 plain, 1 binaural, 2 not given
  YtdlpOverrides ytdlp;           // the request's yt-dlp overrides
};

asio::awaitable<std::string> start_track(TrackContextHandle engine, StartTrackArgs args);

// A number expression: one number, or two joined by ',' drawn uniformly from
// the closed range between them; the default when absent or unreadable.
float pick_random_from_list(const std::optional<std::string>& expr, float fallback);

// A duration in seconds as the start uses it: none for a negative or
// non-finite value, else the saturating conversion.
std::optional<std::chrono::nanoseconds> play_duration(std::optional<float> seconds);

}  // namespace velmora
