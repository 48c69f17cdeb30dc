#pragma once
// A play request's options drawn from its Command, for every feature that
// starts tracks from a request (play, loop, background, rapid, ...).
#include <optional>

#include "engine/protocol/command.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/start_track.hpp"

namespace velmora {

struct LoadOptions;

// A fraction limited to 0..1 (NaN is 0); none stays none.
std::optional<float> fraction_0_1(const std::optional<float>& v);

// The play options of a request, drawn from its Command: fractions are
// limited to 0..1; the pitch is `pitch`, else `semitones`.
PlayOptions play_options_from_command(const Command& cmd, const LoadOptions& load,
                                      const std::optional<CommandOrigin>& origin, const YtdlpOverrides& ytdlp);

// The start arguments of a play request (looping as given).
StartTrackArgs start_args_from_play(PlayOptions play, bool loop);

}  // namespace velmora
