/*
 * Pauses and resumes the selected tracks under one read of the track map, and builds the reply
 * from the number of tracks changed and the number already in the wanted state. A track's
 * `paused_at` cell holds that state: an instant means paused, empty means playing. Both commands
 * test and change it inside one write of the cell, with the sink flags set in the same step, so
 * the two stay in agreement. Resuming takes the length of the pause from the stored instant.
 */
#include "engine/track_commands/pause_resume.hpp"

#include <chrono>

#include "engine/tracks/target_select.hpp"

namespace velmora {

namespace {

Instant now() { return std::chrono::steady_clock::now(); }

void set_sinks_paused(const Track& t, bool paused) {
  if (t.sink) t.sink->set_paused(paused);
  t.extra_sinks->read([&](const std::vector<std::shared_ptr<audio::Sink>>& sinks) {
    for (const auto& s : sinks)
      if (s) s->set_paused(paused);
  });
}

std::string counted(const char* verb, std::size_t changed, std::size_t left, const char* left_word) {
  std::string reply = std::string("OK: ") + verb + " " + std::to_string(changed) + " track(s)";
  if (left > 0) reply += " (" + std::to_string(left) + " " + left_word + ")";
  return reply;
}

}  // namespace

Instant shift_instant(Instant at, std::chrono::nanoseconds by, Instant fallback) {
  // The limit is tested by subtracting from the maximum, because `at + by` could itself overflow.
  // Zero or negative shifts skip the test.
  if (by.count() > 0 && at > Instant::max() - by) return fallback;
  return at + by;
}

std::string cmd_pause(const std::string& name, TrackContext& engine) {
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets_or_all(map, name);
    if (targets.tracks.empty()) return targets.pattern ? "No tracks to pause" : targets_error(targets, name);
    // One clock reading serves the whole selection, so tracks paused together share the same start
    // of pause.
    const Instant at = now();
    std::size_t paused = 0, already = 0;
    for (const auto& entry : targets.tracks) {
      const Track& t = *entry.second;
      t.paused_at->write([&](std::optional<Instant>& since) {
        // A second pause must keep the first instant, or resuming would shift the deadline by too
        // little.
        if (since) {
          ++already;
          return;
        }
        since = at;
        set_sinks_paused(t, true);
        ++paused;
      });
    }
    return counted("paused", paused, already, "already paused");
  });
}

std::string cmd_resume(const std::string& name, TrackContext& engine) {
  return engine.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets_or_all(map, name);
    if (targets.tracks.empty()) return targets.pattern ? "No tracks to resume" : targets_error(targets, name);
    const Instant at = now();
    std::size_t resumed = 0, already = 0;
    for (const auto& entry : targets.tracks) {
      const Track& t = *entry.second;
      t.paused_at->write([&](std::optional<Instant>& since) {
        if (!since) {
          ++already;
          return;
        }
        // A pause recorded after `at` was read counts as zero, not as a negative shift. Paused at
        // 10 s and resumed at 25 s, a deadline of 40 s moves to 55 s.
        const auto d = *since < at ? std::chrono::duration_cast<std::chrono::nanoseconds>(at - *since)
                                   : std::chrono::nanoseconds(0);
        t.deadline->write([&](std::optional<Instant>& deadline) {
          if (deadline) deadline = shift_instant(*deadline, d, shift_instant(now(), d, Instant::max()));
        });
        // The instant the repeat delay is measured from.
        t.started_at->write([&](std::optional<Instant>& anchor) {
          if (anchor) anchor = shift_instant(*anchor, d, now());
        });
        since.reset();
        set_sinks_paused(t, false);
        ++resumed;
      });
    }
    return counted("resumed", resumed, already, "already playing");
  });
}

}  // namespace velmora
