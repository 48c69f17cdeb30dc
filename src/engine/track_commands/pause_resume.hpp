#pragma once
// Pausing and resuming tracks. "all" and the empty name select every track;
// a name with '*' selects by prefix; any other name must name a track.
#include <string>

#include "engine/tracks/track_context.hpp"

namespace velmora {

// Raises the paused flag of every sink of each target not yet paused and
// records when the pause began.
std::string cmd_pause(const std::string& name, TrackContext& engine);

// Lowers the paused flags of each paused target and moves its play deadline
// and repeat anchor later by the time it spent paused.
std::string cmd_resume(const std::string& name, TrackContext& engine);

// `at` moved `by` later; when that would overflow, `fallback` (which the
// caller computes from a fresh reading of the clock).
Instant shift_instant(Instant at, std::chrono::nanoseconds by, Instant fallback);

}  // namespace velmora
