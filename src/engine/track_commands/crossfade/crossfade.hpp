#pragma once
// Crossfade: the old tracks (by name, or every track started on behalf of
// an object option) step aside under new names and fade to silence, while a
// new file (or an object option, run as a command) starts with a fade-in of
// the same length.
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/protocol/load_options.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"
#include "engine/tracks/track_map.hpp"

namespace velmora {

struct CrossfadeRequest {
  std::string from;     // old name
  std::string to;       // new name
  std::string to_file;  // new file text
  std::optional<std::string> from_object, from_option, to_object, to_option;
  float duration = 3.0f;
  float volume = 1.0f;
  float pan = 0.0f;
  float pitch = 0.0f;  // semitones
  float start_at = 0.0f;
  bool loop = true;
  bool reverse = false;
  bool force = false;
  std::optional<float> loop_start, loop_end;
  std::optional<float> air_absorption, occlusion;  // fractions, 0..1
  std::uint8_t spatial_mode = 2;                    // 2: not given
  std::optional<std::string> effect_preset;
  LoadOptions load;
  std::optional<CommandOrigin> origin;
  RequestContext request;  // depth and yt-dlp overrides of the request
};

// The fade's length: 0 for 0, a negative value or NaN; at least 0.01 s when
// positive; capped by the saturating limit.
float crossfade_seconds(float requested);

// The extension of the last path component is "opus", in any letter case.
bool is_opus_file(const std::string& path);


asio::awaitable<std::string> cmd_crossfade(CrossfadeRequest req, TrackContextHandle engine);

}  // namespace velmora
