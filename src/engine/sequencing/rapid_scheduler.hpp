#pragma once
// The scheduler of a rapid group: one task per group that fires every shot
// after the first. It sleeps on timers only (in slices, looking at its group
// between them), wakes a few output buffers before a shot is due, holds back
// while the group's tie says so, prepares the shot (loads and vocoding on
// the blocking pool) and queues it to start at its due instant's output
// frame; then it commits the shot just before it sounds, or takes it back
// when the group was stopped or replaced meanwhile. Due instants follow
// one another on a grid (next = previous + delay), so a slow preparation
// makes one shot late, never the ones after it.
//
// The group's control task is rapid_track_task: the ordinary track control
// task run for the group.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/loading/ytdlp_settings.hpp"
#include "engine/sequencing/rapid_grid.hpp"
#include "engine/sequencing/rapid_shots.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// How long before its due instant a shot is prepared: three output buffers
// (the output renders up to about one buffer ahead of what is heard, and
// the preparation and the timer's wake-up take their time).
inline constexpr std::chrono::milliseconds kRapidLead{32};

struct RapidSchedule {
  Track group;
  std::string name;
  std::vector<std::string> matches;
  YtdlpSettings ytdlp;
  PlayOptions play;  // the group's options, whole (expressions, region, levels)
  std::chrono::nanoseconds load_timeout{std::chrono::seconds(5)};
  std::optional<Instant> stop_time;
  std::uint64_t instance_id = 0;
  Instant first_due;  // the first shot's due instant
  float interval = 0.1f;
  SharedGridAnchor anchor;
  std::shared_ptr<ClipShelf> clips;
  // Where the group's anchor is listed (it is dropped at the end); may be null.
  RapidState* state = nullptr;
};

// The checks on waking, in order.
enum class RapidWake { Fire, HoldBack, FlagCleared, DeadlineReached, MissingOrReplaced };

// What the scheduler does at `now` for a shot due at `due`: stop when the
// run flag is clear, when the stop time has come (or the shot would sound
// after it), when the map holds no entry of the name with the instance id
// (`registered` false); hold back while the tie says so; else fire.
RapidWake rapid_wake_check(const RapidSchedule& s, bool registered, Instant now, Instant due);

// The shot's delay after this one: the interval expression drawn anew, else
// the interval.
float rapid_next_delay(const RapidSchedule& s);

// The scheduler's task (owns its arguments); it ends on a stop reason only.
asio::awaitable<void> rapid_scheduler(RapidSchedule schedule, TrackContextHandle engine);

// The group's control task.
asio::awaitable<void> rapid_track_task(Track group, TrackContextHandle engine, ControlOptions options);

// Spawns both on the runtime (on `fallback` when the engine has neither a
// runtime nor an executor).
void spawn_rapid_tasks(const TrackContextHandle& engine, Track group, ControlOptions options, RapidSchedule schedule,
                       asio::any_io_executor fallback);

}  // namespace velmora
