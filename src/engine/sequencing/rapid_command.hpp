#pragma once
// The rapid action: a sound pattern fired as overlapping shots on one
// grouped track. The handler loads and starts the first shot, works out the
// stop time (a play duration or a duration track, which the group is also
// tied to), registers the group and spawns its control task and scheduler.
// With `replace` it first takes over from a running track of the name: the
// old one moves to a name of its own and fades out, and a replaced group's
// rhythm carries on in the new one (first shot when the old one's next was
// due, optionally with one fill sound at once).
#include <cstdint>
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/sequencing/rapid_grid.hpp"
#include "engine/sequencing/rapid_values.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

asio::awaitable<std::string> cmd_rapid(RapidRequest request, RapidState* state, TrackContextHandle engine);

// What taking over from a running track hands on.
struct RapidTakeover {
  bool replaced = false;
  std::optional<float> carried_delay;  // seconds; only after a rapid group
  std::optional<Instant> carried_due;  // the instant the old group's next shot was due
  SharedGridAnchor anchor;             // the old group's grid, when it had one
};

// Moves a running track of `base` out of the way: renamed, faded out over
// 0.06 s, its run flag cleared, soft-stopped. A rapid group's next due shot
// becomes the carried delay (else `interval`).
RapidTakeover rapid_take_over(TrackContext& engine, RapidState* state, const std::string& base, float interval);

}  // namespace velmora
