#pragma once
// Starting a named track from its play options: claim the name, resolve the
// file, open a silent sink, stream the clip or load and prepare it, set the
// levels and times, keep the options whole in the Track, apply its effects,
// register it and spawn its control task. The reply is the whole answer to
// the request that asked for the start.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio.hpp>

#include "engine/protocol/request_context.hpp"
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/sound_end.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct StartTrackArgs {
  PlayOptions play;  // kept whole by the started track
  bool loop = false;
  // Chosen by starters other than a request: the file already resolved (the
  // next pick of a repeat), the fade of the stop that clears the name when
  // the start fails, and repeating a '*' pattern without a duration.
  std::optional<std::string> pre_resolved_file;
  std::optional<float> fadeout;
  bool force_repeat = false;
  // A part that follows another without a gap (music): the end of its own
  // sound it publishes, the end of the sound before it that it starts at
  // (silent until then), and what it awaits, with its sound built and
  // playing, before it takes its name: false drops it unheard-of.
  std::shared_ptr<SoundEnd> publish_end;
  std::shared_ptr<const SoundEnd> start_at_end_of;
  std::function<asio::awaitable<bool>(Track)> before_register;
  // A place under the track limit already taken for this start (one of a
  // batch's, or that of the part whose name this one takes over); none: the
  // start takes its own before anything else.
  SharedTrackPlace place;
};

asio::awaitable<std::string> start_track(TrackContextHandle engine, StartTrackArgs args);

}  // namespace velmora
