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
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/step_aside.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"
#include "engine/tracks/track_map.hpp"

namespace velmora {

struct CrossfadeRequest {
  std::string from;  // old name
  // The new track's options, whole: its name and file text, levels, region
  // and place (the fade-in is the crossfade's length; the load choices and
  // yt-dlp overrides come from `load` and `request`).
  PlayOptions play;
  std::optional<std::string> from_object, from_option, to_object, to_option;
  float duration = 3.0f;
  bool loop = true;
  bool force = false;
  LoadOptions load;
  RequestContext request;  // depth and yt-dlp overrides of the request
};

// The fade's length: 0 for 0, a negative value or NaN; at least 0.01 s when
// positive; capped by the saturating limit.
float crossfade_seconds(float requested);

// The extension of the last path component is "opus", in any letter case.
bool is_opus_file(const std::string& path);

asio::awaitable<std::string> cmd_crossfade(CrossfadeRequest req, TrackContextHandle engine);

}  // namespace velmora
