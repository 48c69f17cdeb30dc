#pragma once
// Time-resume: paused tracks come back where elapsed time puts them, as if
// they had kept playing while paused. A looping track wraps into its loop, a
// track whose sound or timed play would have ended is removed, a playlist is
// walked through the files and repeat gaps that would have played, a
// streaming track is resumed in place. "all" and the empty name select every
// track; a name with '*' selects by prefix.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/cells.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The figures of one track that decide what time-resume does with it.
struct TimeResumeFigures {
  std::optional<Instant> paused_at;
  std::optional<Instant> stop_deadline;
  bool streaming = false;
  bool has_samples = true;          // a decoded buffer to seek in
  std::uint64_t play_position = 0;  // output samples, two per frame
  std::size_t sample_count = 0;     // interleaved samples of the sound
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  bool looping = false;
  std::optional<float> loop_start, loop_end;
  bool auto_repeat = false;
};

enum class TimeResumeKind { AlreadyPlaying, ResumeInPlace, Remove, Restart, Walk };

struct TimeResumeDecision {
  TimeResumeKind kind = TimeResumeKind::AlreadyPlaying;
  float position = 0.0f;      // Restart: where to start; Walk: where the sound stood
  std::optional<float> left;  // Restart: seconds left of a timed play
  float end = 0.0f;           // Walk: where the sound ends
  float paused = 0.0f;        // Walk: seconds spent paused
};

// What to do with one track at `now` (a pure function of its figures).
TimeResumeDecision decide_time_resume(const TimeResumeFigures& f, Instant now);

// Walking a playlist over the time its pause ran on past the current sound.
struct PlaylistWalk {
  float rest = 0.0f;  // seconds of the pause still to account for
  float gap = 0.0f;   // the repeat delay before the next file
};

enum class WalkStepKind { Continue, GapWait, Restart };

struct WalkStep {
  WalkStepKind kind = WalkStepKind::Continue;
  float position = 0.0f;  // Restart: where to start the file
  float gap = 0.0f;       // GapWait: the gap's length
  float spent = 0.0f;     // GapWait: seconds of it already spent
};

// The walk's start: the pause's rest after the current sound's end, the gap
// from the track's repeat delay (none: 0).
PlaylistWalk start_playlist_walk(const TimeResumeDecision& walk, std::optional<float> repeat_delay);
// The repeat gap before the next file: waits inside it, or uses it up.
WalkStep walk_through_gap(PlaylistWalk& w);
// The next file of `length` seconds (none: it failed to load): restarts in
// it, or uses it up.
WalkStep walk_through_file(PlaylistWalk& w, std::optional<float> length);

// The handler. A start that fails while restarting has lost the old
// instance already; the reply then begins with "Warning:" and names it.
asio::awaitable<std::string> cmd_timeresume(std::string name, TrackContextHandle engine);

}  // namespace velmora
