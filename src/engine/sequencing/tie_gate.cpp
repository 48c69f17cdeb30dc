/*
 * Makes a track follow the tracks it is tied to: it stops, suspends or recovers the child as its
 * parents end, go missing, fall quiet or come back. run_tie_gate works on a copy of the child's
 * tie, reads the parents under the map's lock, and settles on one outcome. It writes the record
 * back only if the tie's generation is unchanged, and only after that touches the child's cells
 * and sinks. Suspension and recovery each have a record part and a cell part, run in that order,
 * and cascade applies the same pair to dependent tracks.
 */
#include "engine/sequencing/tie_gate.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/float_text.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"
#include "engine/sequencing/ties.hpp"
#include "engine/tracks/control_task.hpp"
#include "engine/tracks/region_sources.hpp"

namespace velmora {

namespace {

using SinkList = std::vector<std::shared_ptr<audio::Sink>>;

// What the gate reads of one parent, under the map's read lock.
struct ParentView {
  bool found = false;
  std::optional<Instant> deadline;
  bool finished = false;
  // The level assumed until the parent's peak has been read.
  float level_db = -120.0f;
  bool muted = false;
};

// One parent's standing in this tick. The threshold's unit depends on the list it is in:
// milliseconds of hold in the below list, decibels in the above list.
struct Member {
  std::size_t parent;  // index into the parent list
  float level_db;
  bool muted;
  float threshold;  // hold (below) or re-arm level (above)
};

// Null sinks count as empty, so a track without any sink is empty too.
bool sinks_empty(const Track& t) {
  if (t.sink && !t.sink->empty()) return false;
  return t.extra_sinks->read([](const SinkList& v) {
    return std::all_of(v.begin(), v.end(), [](const auto& s) { return !s || s->empty(); });
  });
}

ParentView view_parent(const Track& p, bool stop_on_mute) {
  ParentView v;
  v.found = true;
  v.deadline = p.deadline->get();
  // A repeating track can have empty sinks between two passes, so it is not taken as finished.
  v.finished = sinks_empty(p) && !p.auto_repeat->get();
  v.level_db = peak_db(p.peak->load(std::memory_order_relaxed));
  // Mute is looked at only when the tie asks for it. Either the track's own volume or its bus gain
  // at 0.0001 or less is enough.
  if (stop_on_mute) {
    const std::shared_ptr<Bus> bus = p.routed_bus();
    v.muted = p.volume->get() <= 1e-4f || (bus && bus->gain() <= 1e-4f);
  }
  return v;
}

void for_each_sink(const Track& t, void (*f)(audio::Sink&)) {
  if (t.sink) f(*t.sink);
  t.extra_sinks->read([&](const SinkList& v) {
    for (const auto& s : v)
      if (s) f(*s);
  });
}

// An unset fade lasts 0.03 s, and a negative one is raised to 0.
float fade_seconds(const TieLink& t) { return t.fade_ms ? std::max(*t.fade_ms, 0.0f) / 1000.0f : 0.03f; }
// The target is a share of the saved volume: a gain of 0.25 with 0.8 saved gives 0.2. The volume
// therefore has to be saved before this is used for a fade.
float target_of(const TieLink& t) { return std::clamp(t.target_gain, 0.0f, 1.0f) * t.saved_volume.value_or(1.0f); }

TimedRamp gate_fade(Instant now, float from, float to, const TieLink& t) {
  TimedRamp r;
  r.start = now;
  r.from = from;
  r.to = to;
  r.seconds = fade_seconds(t);
  r.curve = static_cast<std::uint8_t>(t.recover_curve == RecoverCurve::EqualPower ? RampCurve::EqualPower
                                                                                  : RampCurve::Linear);
  r.keeps_track = true;
  return r;
}

// The tie-record part of a suspension (shared with dependents).
void suspend_record(TieLink& t, const Track& track) {
  // The repeat flag must be read here, before suspend_cells clears it, or recovery would have
  // nothing to restore.
  t.saved_repeat = track.auto_repeat->get();
  t.suspended = true;
  if (!t.saved_volume) t.saved_volume = track.volume->get();
}

// The cell and sink part of a suspension, once the record is written.
void suspend_cells(const TieLink& t, const Track& track, Instant now) {
  track.auto_repeat->set(false);
  // The fade starts from the gain in force now, so one that interrupts another fade continues from
  // where that one had got to.
  track.volume_fade->set(gate_fade(now, current_fade_gain(track, now), target_of(t), t));
  // With this flag the sinks are left alone, and only the repeat flag and the volume fade change.
  if (t.gate_scheduler_only) return;
  if (t.recover == RecoverMode::Resume) {
    for_each_sink(track, [](audio::Sink& s) { s.pause(); });
  } else if (t.recover == RecoverMode::Restart) {
    // Restart gives up the current sound and drops the extra sinks, since recovery builds a new
    // source; Resume only pauses, so that the position is kept.
    for_each_sink(track, [](audio::Sink& s) { s.stop(); });
    track.extra_sinks->set(SinkList{});
  }
}

// The record part of a recovery; gives the repeat flag to restore.
std::optional<bool> recover_record(TieLink& t) {
  std::optional<bool> repeat = t.saved_repeat;
  t.saved_repeat.reset();
  t.suspended = false;
  return repeat;
}

void recover_cells(const TieLink& t, std::optional<bool> repeat, const Track& track, const TrackContext& e,
                   Instant now) {
  // An empty value means no flag was saved, and the current one is left as it is.
  if (repeat) track.auto_repeat->set(*repeat);
  if (t.saved_volume) {
    // The volume cell takes its saved value at once, while the ramp climbs from the suspended
    // level: with 0.8 saved and a target gain of 0.25, from 0.2 to 0.8.
    track.volume->set(*t.saved_volume);
    track.volume_fade->set(gate_fade(now, target_of(t), *t.saved_volume, t));
  }
  if (t.gate_scheduler_only) return;
  if (t.recover == RecoverMode::Restart) {
    build_region_source(e, track);
  } else if (t.recover == RecoverMode::Resume) {
    for_each_sink(track, [](audio::Sink& s) { s.play(); });
  }
}

// Suspends or recovers the tracks tied to `child` with cascade set, each
// with its own settings, one tie lock at a time.
void cascade(const Track& child, const std::string& child_name, TrackContext& e, bool suspend, Instant now) {
  // Dependents are gathered first and changed after the map's lock is released, so no tie is
  // written while the map is held. The function does not call itself, so one call reaches direct
  // dependents only.
  std::vector<Track> dependents;
  e.tracks.track_map.read([&](const TrackMap& m) {
    for (const auto& [n, t] : m) {
      if (t.instance_id == child.instance_id) continue;
      const bool tied = t.tie->read(
          [&](const std::optional<TieLink>& tie) { return tie && tie->cascade && tie->parent == child_name; });
      if (tied) dependents.push_back(t);
    }
  });
  for (const Track& d : dependents) {
    std::optional<TieLink> applied;
    std::optional<bool> repeat;
    d.tie->write([&](std::optional<TieLink>& tie) {
      // The tie may have been removed since the list was gathered; applied then stays empty and
      // the track is skipped below.
      if (!tie) return;
      if (suspend) {
        suspend_record(*tie, d);
      } else {
        repeat = recover_record(*tie);
      }
      // A new generation makes a gate run that copied this dependent's tie earlier discard its own
      // write.
      tie->generation = next_tie_generation();
      applied = *tie;
    });
    if (!applied) continue;
    if (suspend) {
      suspend_cells(*applied, d, now);
    } else {
      recover_cells(*applied, repeat, d, e, now);
    }
  }
}

// What one tick does to the child. SoftStop ends it through its deadline, while Suspend keeps it
// ready for a later Recover.
enum class Outcome { Nothing, SoftStop, Suspend, Recover };

}  // namespace

void run_tie_gate(const Track& child, TrackContext& e, Instant now) {
  std::optional<TieLink> copy = child.tie->get();
  if (!copy) return;
  TieLink& tie = *copy;
  // Remembered so that the write at the end can tell whether the tie was replaced or changed in
  // the meantime.
  const std::uint64_t generation = tie.generation;
  struct Marks {
    std::optional<Instant> below_since, last_trigger, last_rearm;
    bool armed;
    bool operator==(const Marks&) const = default;
  };
  // The fields a tick can change without any outcome; comparing them before and after shows
  // whether a write is needed.
  auto marks = [](const TieLink& t) { return Marks{t.below_since, t.last_trigger, t.last_rearm, t.armed}; };
  const Marks before = marks(tie);
  const std::string child_name = child.name->get();

  // Parents, read under the map's lock with no tie lock held.
  const std::vector<std::string> single{tie.parent};
  const std::vector<std::string>& names = tie.parents.empty() ? single : tie.parents;
  // Entries start as not found, so a name absent from the map shows up as a missing parent.
  std::vector<ParentView> parents(names.size());
  e.tracks.track_map.read([&](const TrackMap& m) {
    for (std::size_t i = 0; i < names.size(); ++i)
      if (auto it = m.find(names[i]); it != m.end()) parents[i] = view_parent(it->second, tie.stop_on_mute);
  });

  std::string reason;
  bool triggered = false, rearmed = false;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (!parents[i].found) missing.push_back(names[i]);
  // One missing parent is enough for a reason, whatever the parent logic, and the level checks are
  // then skipped.
  if (!missing.empty()) {
    reason = "tied parent(s) missing: " + join_texts(missing, ",");
  } else {
    std::vector<Member> below, above;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const ParentView& p = parents[i];
      if (p.deadline) {
        // The child's deadline can only move earlier: with its own at 10 s and a parent's at 7 s
        // it becomes 7 s, while a parent's at 12 s changes nothing.
        child.deadline->write([&](std::optional<Instant>& own) {
          if (!own || *p.deadline < *own) own = *p.deadline;
        });
        if (now >= *p.deadline && reason.empty()) reason = "tied parent '" + names[i] + "' deadline reached";
      }
      // The first reason found is kept, so an earlier parent in the list takes precedence.
      if (p.finished && reason.empty()) reason = "tied parent '" + names[i] + "' finished";
      if (tie.min_db) {
        if (p.muted || p.level_db < *tie.min_db) {
          below.push_back({i, p.level_db, p.muted, tie.hold_ms ? std::max(*tie.hold_ms, 0.0f) : 0.0f});
        } else {
          // Without a re-arm level it lies 6 dB above the minimum: a minimum of -40 dB re-arms at
          // -34 dB. The gap keeps a level hovering around the minimum from switching the tie back
          // and forth.
          above.push_back({i, p.level_db, false, tie.rearm_db ? *tie.rearm_db : *tie.min_db + 6.0f});
        }
      } else if (p.muted && tie.armed) {
        // With no minimum level, mute is the only trigger and has no hold time.
        below.push_back({i, p.level_db, true, 0.0f});
      } else {
        // No finite level reaches this threshold, so such a parent cannot re-arm the tie.
        above.push_back({i, p.level_db, false, std::numeric_limits<float>::infinity()});
      }
    }
    // By default one parent below is enough; with the and-logic all of them must be below in the
    // same tick.
    const bool condition = !below.empty() && (!tie.parent_logic_and || below.size() == names.size());
    if (tie.armed) {
      if (condition) {
        if (!tie.below_since) tie.below_since = now;
        const double below_ms =
            now > *tie.below_since ? std::chrono::duration<double, std::milli>(now - *tie.below_since).count() : 0.0;
        float hold = 0.0f;
        for (const Member& b : below) hold = std::max(hold, b.threshold);
        // With a hold of 200 ms, a tick 150 ms after the drop waits and one at 210 ms triggers. A
        // hold of 0 triggers on the first tick, when below_ms is still 0.
        if (below_ms >= hold) {
          const Member& first = below.front();
          if (first.muted) {
            reason = "tied parent '" + names[first.parent] + "' muted (vol/bus gain near 0)";
          } else {
            reason = "tied parent '" + names[first.parent] + "' below " +
                     fixed_decimal_text(tie.min_db.value_or(-120.0f), 1) + " dB for " +
                     std::to_string(static_cast<long long>(below_ms)) + " ms (measured " +
                     fixed_decimal_text(first.level_db, 1) + " dB)";
          }
          triggered = true;
          tie.last_trigger = now;
          // Disarming prevents another trigger on the next tick and sends later ticks to the
          // re-arm branch.
          if (tie.retie_on_recover) tie.armed = false;
        }
      } else {
        // A tick without the condition restarts the count, so the hold time must pass in one
        // unbroken stretch.
        tie.below_since.reset();
      }
    } else {
      const Member* hit = nullptr;
      if (tie.parent_logic_and) {
        const bool all = !above.empty() && std::all_of(above.begin(), above.end(),
                                                       [](const Member& m) { return m.level_db >= m.threshold; });
        if (all) hit = &above.front();
      } else {
        for (const Member& m : above)
          if (m.level_db >= m.threshold) {
            hit = &m;
            break;
          }
      }
      if (hit) {
        tie.armed = true;
        tie.last_rearm = now;
        rearmed = true;
        debug_log(e.log, "update_track_effects: '" + child_name + "' tie re-armed on '" + names[hit->parent] + "' (" +
                             plain_decimal_text(hit->level_db) + " dB >= " + fixed_decimal_text(hit->threshold, 1) +
                             " dB, mode=" + std::string(recover_mode_name(tie.recover)) + ")");
      }
    }
  }

  Outcome outcome = Outcome::Nothing;
  if (!reason.empty()) {
    if (triggered)
      debug_log(e.log, "update_track_effects: '" + child_name + "' tie threshold triggered (" + reason + ")");
    // Suspension needs a threshold trigger, a tie that re-arms and a recover mode; a missing,
    // finished or expired parent found without a trigger leads to a soft stop.
    outcome =
        triggered && tie.retie_on_recover && tie.recover != RecoverMode::None ? Outcome::Suspend : Outcome::SoftStop;
  } else if (rearmed && tie.retie_on_recover && tie.suspended) {
    outcome = Outcome::Recover;
  }

  // The record as this tick leaves it.
  bool keep = true;
  std::optional<bool> repeat;
  switch (outcome) {
    case Outcome::SoftStop:
      // The tie outlives a soft stop only when a threshold caused it and the tie re-arms;
      // otherwise the slot is cleared.
      keep = triggered && tie.retie_on_recover;
      tie.below_since.reset();
      break;
    case Outcome::Suspend:
      tie.below_since.reset();
      suspend_record(tie, child);
      break;
    case Outcome::Recover: repeat = recover_record(tie); break;
    case Outcome::Nothing: break;
  }
  // An idle tick leaves the tie and its generation untouched.
  if (outcome == Outcome::Nothing && marks(tie) == before) return;
  // Written back only over the tie it was copied from.
  const bool written = child.tie->write([&](std::optional<TieLink>& slot) {
    if (!slot || slot->generation != generation) return false;
    if (keep) {
      tie.generation = next_tie_generation();
      slot = tie;
    } else {
      slot.reset();
    }
    return true;
  });
  // When the tie changed meanwhile, the decision rested on old values, so the stop, suspension or
  // recovery is not carried out.
  if (!written) return;

  switch (outcome) {
    case Outcome::SoftStop:
      debug_log(e.log, "update_track_effects: '" + child_name + "' soft stopping (" + reason + ")");
      // Clearing the run flag stops a rapid group's scheduler from firing, clearing repeat
      // prevents another pass, and a deadline of now marks the track as due to end.
      child.rapid_active->store(false);
      child.auto_repeat->set(false);
      child.deadline->set(now);
      break;
    case Outcome::Suspend:
      // The sinks and cells are changed after the tie's write has returned, and the dependents
      // follow the child.
      suspend_cells(tie, child, now);
      if (tie.cascade) cascade(child, child_name, e, true, now);
      break;
    case Outcome::Recover:
      recover_cells(tie, repeat, child, e, now);
      if (tie.cascade) cascade(child, child_name, e, false, now);
      break;
    case Outcome::Nothing: break;
  }
}

void install_tie_gate(EngineHooks& hooks) { hooks.tie_gate = &run_tie_gate; }

}  // namespace velmora
