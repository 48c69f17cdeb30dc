#pragma once
// The options of one play or loop request: drawn once from its Command,
// handed whole to the starter and kept whole by the track it starts (the
// options a track was started with, read again by its repeats and reloads).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "engine/protocol/request_context.hpp"

namespace velmora {

struct PlayOptions {
  std::string name;
  std::string file;  // the file text as given: a path, a '*' pattern, an address
  float volume = 1.0f;
  float fadein = 0.0f;
  float pan = 0.0f;
  float pitch = 0.0f;  // semitones
  std::optional<std::string> volume_expr, fadein_expr, pan_expr, pitch_expr;
  std::optional<float> time_stretch;
  bool formant = false;
  std::optional<float> play_duration;  // seconds; negative or non-finite: none
  std::optional<float> repeat_delay;
  std::optional<std::string> repeat_delay_expr;
  float start_at = 0.0f;
  std::uint8_t spatial_mode = 2;  // 0 plain, 1 binaural, 2 not given
  bool replace = false;           // stop a track of the same name first
  bool replace_on_end = false;
  bool reverse = false;
  std::optional<float> loop_start, loop_end;       // as asked; a VWAV file may fill them
  std::optional<float> air_absorption, occlusion;  // fractions, 0..1
  std::optional<std::string> effect_preset;
  std::optional<float> stop_on_invalid;
  std::optional<std::chrono::nanoseconds> load_timeout;  // none: the engine's
  bool priority = false;
  bool stream = false;
  std::optional<CommandOrigin> origin;
  YtdlpOverrides ytdlp;  // the request's yt-dlp overrides
};

}  // namespace velmora
