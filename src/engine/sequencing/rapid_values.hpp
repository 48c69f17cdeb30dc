#pragma once
// What a rapid-fire request carries, and the small computations of its
// handler that depend on nothing running: the reply, the tie to a duration
// track, the time a duration track has left, the name a replaced group
// moves to and the region every shot plays.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "engine/dsp/recover.hpp"
#include "engine/dsp/tie.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/load_options.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/sequencing/ties.hpp"
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/step_aside.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

struct RapidRequest {
  // Name, pattern, levels, expressions, start offset, loop points, stretch,
  // formant, reverse, play duration, preset, spatial settings, the stop on
  // an invalid pattern, the load time-out and priority, the origin. Never
  // streamed.
  PlayOptions play;
  float interval = 0.1f;  // seconds between shots
  std::optional<std::string> duration_track;
  std::optional<std::string> replace_fill;
  TieValues tie;  // as given (absent kept apart from false)
};

// The request's values with the row's defaults.
RapidRequest rapid_request_from_command(const Command& cmd, const LoadOptions& load,
                                        const std::optional<CommandOrigin>& origin, const YtdlpOverrides& ytdlp);

// "OK: rapid-fire '{}' from pattern '{}' every {:.2}s{} (single grouped track)".
std::string rapid_reply(const RapidRequest& r, const std::optional<TieLink>& tie);

// The debug form of a tie.
std::string tie_debug_text(const TieLink& tie);
// "Some(Instant { tv_sec: S, tv_nsec: N })" or "None".
std::string instant_debug_text(const std::optional<Instant>& t);

// The time a duration track has left at `now`: to its deadline when it has
// one; none for a looping or repeating track, one of no channels or rate,
// a deadline that has passed or a sound that has played out.
std::optional<std::chrono::nanoseconds> duration_track_remaining(const Track& track, Instant now);

// A replaced group steps aside as "{}__rapid_replace_{}", with "_1", "_2"...
// when that name is taken.
inline constexpr std::string_view kRapidReplaceInfix = "__rapid_replace_";
std::string rapid_replace_name(const TrackMap& map, const std::string& base, std::uint64_t unix_millis);

// Milliseconds since 1970 (0 before it).
std::uint64_t rapid_unix_millis();

// Where a shot plays in its clip, in output positions (two per frame).
struct ShotRegion {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};
// The start frame from `start_at` (at most the last frame); the end at
// `loop_end` (at most the clip's end), dropped when `loop_start` lies at or
// after it.
ShotRegion rapid_shot_region(std::size_t samples, std::uint16_t channels, std::uint32_t rate, float start_at,
                             std::optional<float> loop_start, std::optional<float> loop_end);

// Pitch handling of the shots: the vocoder's speed, whether a shift keeps
// the formants (then the sink plays at speed 1).
struct RapidPitchPlan {
  float speed = 1.0f;
  bool formant_shift = false;
  bool vocoder = false;
  float ratio = 1.0f;      // the sink's speed
  float semitones = 0.0f;  // what the group's semitones cell holds
};
RapidPitchPlan rapid_pitch_plan(std::optional<float> time_stretch, bool formant, float pitch);

}  // namespace velmora
