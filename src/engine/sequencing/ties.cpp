/*
 * Turns tie requests into TieLink values stored on the child track, clears them again and prints
 * them as a listing. A tie request resolves the parent's name, looks up both tracks in the map,
 * normalises the values and replaces whatever tie the child had. The gate works on the same tie
 * slot every tick, so a new tie is built in full before it is set. The engine's default recover
 * mode is copied into a tie as it is built.
 */
#include "engine/sequencing/ties.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/float_text.hpp"
#include "base/log_sink.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

std::string lower(std::string_view s) { return unicode_lower(s); }

// An absent value stays absent, so "not given" remains distinct from 0. NaN needs its own test
// because std::max(NaN, 0.0f) returns NaN. So -20 and NaN become 0, and 250 stays 250.
std::optional<float> at_least_zero(const std::optional<float>& v) {
  if (!v) return std::nullopt;
  return std::isnan(*v) ? 0.0f : std::max(*v, 0.0f);
}

std::string debug_opt_flag(const std::optional<bool>& v) {
  if (!v) return "None";
  return std::string("Some(") + (*v ? "true" : "false") + ")";
}

std::string debug_opt_list(const std::optional<std::vector<std::string>>& v) {
  if (!v) return "None";
  std::string out = "Some([";
  for (std::size_t i = 0; i < v->size(); ++i) out += (i ? ", " : "") + debug_quote((*v)[i]);
  return out + "])";
}

std::string opt_fixed(const std::optional<float>& v, int decimals) {
  return v ? fixed_decimal_text(*v, decimals) : "-";
}
std::string opt_plain(const std::optional<float>& v) { return v ? plain_decimal_text(*v) : "-"; }
const char* flag(bool b) { return b ? "true" : "false"; }

double seconds_between(Instant from, Instant to) {
  return to > from ? std::chrono::duration<double>(to - from).count() : 0.0;
}

}  // namespace

bool is_equal_power_curve(std::string_view text) {
  const std::string l = lower(text);
  return l == "equalpower" || l == "equal" || l == "eq";
}

RecoverMode recover_mode_from_text(std::string_view text) {
  const std::string l = lower(text);
  if (l == "restart") return RecoverMode::Restart;
  if (l == "resume") return RecoverMode::Resume;
  return RecoverMode::None;
}

std::string_view recover_mode_name(RecoverMode m) {
  switch (m) {
    case RecoverMode::Resume: return "resume";
    case RecoverMode::Restart: return "restart";
    default: return "none";
  }
}

std::string_view recover_curve_name(RecoverCurve c) { return c == RecoverCurve::EqualPower ? "equalpower" : "linear"; }

// The test keeps log10 away from 0, where it gives minus infinity, and sends NaN to -120 too. A
// peak of 0.5 is about -6 dB.
float peak_db(float peak) { return peak > 0.0f ? 20.0f * std::log10(peak) : -120.0f; }

TieLink build_tie_link(const TieValues& v, const std::string& parent_name, RecoverMode default_recover) {
  TieLink t;
  t.parent = parent_name;
  // The default stands in for an absent value, not for a wrong one: a given word that is neither
  // "restart" nor "resume" yields None even when the default is Resume.
  t.recover = v.recover ? recover_mode_from_text(*v.recover) : default_recover;
  t.recover_curve =
      v.recover_curve && is_equal_power_curve(*v.recover_curve) ? RecoverCurve::EqualPower : RecoverCurve::Linear;
  // The list must hold the main parent, so it is never empty. With parent "a", no list gives [a],
  // [b, c] gives [a, b, c], and [b, a] keeps its order.
  t.parents = v.parents.value_or(std::vector<std::string>{});
  if (t.parents.empty()) {
    t.parents.push_back(parent_name);
  } else if (std::find(t.parents.begin(), t.parents.end(), parent_name) == t.parents.end()) {
    t.parents.insert(t.parents.begin(), parent_name);
  }
  t.parent_logic_and = v.parent_logic && lower(*v.parent_logic) == "and";
  t.hold_ms = at_least_zero(v.hold_ms);
  t.fade_ms = at_least_zero(v.tie_fade_ms);
  t.linger_ms = at_least_zero(v.linger_ms);
  // std::clamp would let NaN through, as its comparisons are false, hence the separate test. A
  // gain of 1.7 is stored as 1, an absent one as 0.
  const float gain = v.target_gain.value_or(0.0f);
  t.target_gain = std::isnan(gain) ? 0.0f : std::clamp(gain, 0.0f, 1.0f);
  t.min_db = v.min_db;
  t.rearm_db = v.rearm_db;
  t.retie_on_recover = v.retie_on_recover.value_or(false);
  t.stop_on_mute = v.stop_on_mute.value_or(false);
  t.gate_scheduler_only = v.gate_scheduler_only.value_or(false);
  // Unlike the three flags above, this one is on unless the request turns it off.
  t.cascade = v.cascade.value_or(true);
  t.armed = true;
  t.suspended = false;
  // The gate writes its copy back only where the generation still matches, so even a re-tie with
  // equal values needs a fresh number; reusing the old one would let a stale copy overwrite the
  // new tie.
  t.generation = next_tie_generation();
  return t;
}

std::string tie_reply_suffix(const TieLink& t) {
  if (!t.min_db) return "";
  std::string s = " or falls below " + fixed_decimal_text(*t.min_db, 1) + " dB";
  if (t.hold_ms) s += " (hold " + plain_decimal_text(*t.hold_ms) + " ms)";
  if (t.retie_on_recover) s += " (auto-retie)";
  // Without a given re-arm level the text names one 6 dB above the threshold: min_db -40 reads
  // "re-arms above -34.0 dB". The tie's own rearm_db stays empty.
  s += " re-arms above " + fixed_decimal_text(t.rearm_db ? *t.rearm_db : *t.min_db + 6.0f, 1) + " dB";
  if (t.recover == RecoverMode::Resume) s += " recover=resume";
  if (t.recover == RecoverMode::Restart) s += " recover=restart";
  return s;
}

std::string cmd_tie(const std::string& track_name, const std::string& tied_to_name, const TieValues& v,
                    TrackContext& e) {
  debug_log(e.log, "cmd_tie ENTER: track_name='" + track_name + "', tied_to_name='" + tied_to_name +
                       "', min_db=" + debug_opt_float(v.min_db) + ", rearm_db=" + debug_opt_float(v.rearm_db) +
                       ", hold_ms=" + debug_opt_float(v.hold_ms) +
                       ", retie_on_recover=" + debug_opt_flag(v.retie_on_recover) +
                       ", recover=" + debug_opt_text(v.recover) + ", tie_fade_ms=" + debug_opt_float(v.tie_fade_ms) +
                       ", cascade=" + debug_opt_flag(v.cascade) + ", stop_on_mute=" + debug_opt_flag(v.stop_on_mute) +
                       ", target_gain=" + debug_opt_float(v.target_gain) +
                       ", recover_curve=" + debug_opt_text(v.recover_curve) + ", gate_scheduler_only=" +
                       debug_opt_flag(v.gate_scheduler_only) + ", linger_ms=" + debug_opt_float(v.linger_ms) +
                       ", parents=" + debug_opt_list(v.parents) + ", parent_logic=" + debug_opt_text(v.parent_logic));
  std::string parent_name = tied_to_name;
  std::optional<Track> child;
  // When the track's name copy differs from its name, the copy becomes the parent's name for the
  // lookup, the tie and the reply. The child is copied out so its tie can be set after the map
  // lock is released.
  e.tracks.track_map.read([&](const TrackMap& m) {
    if (auto it = m.find(tied_to_name); it != m.end()) {
      const std::string alias = it->second.name_copy->get();
      if (alias != it->second.name->get()) parent_name = alias;
    }
    if (auto it = m.find(track_name); it != m.end()) child = it->second;
  });
  // The resolved name can differ from the one just looked up, so it gets its own check. With both
  // tracks missing, the parent's error is returned.
  const bool parent_found = e.tracks.track_map.read([&](const TrackMap& m) { return m.count(parent_name) > 0; });
  if (!parent_found) {
    debug_log(e.log, "cmd_tie: ERROR - tied track '" + parent_name + "' not found");
    return "Error: tied track '" + parent_name + "' not found";
  }
  if (!child) {
    debug_log(e.log, "cmd_tie: ERROR - track '" + track_name + "' not found");
    return "Error: track '" + track_name + "' not found";
  }
  TieLink tie = build_tie_link(v, parent_name, e.dsp.default_tie_recover.get());
  // Must come before the move below, after which `tie` can no longer be relied on.
  const std::string suffix = tie_reply_suffix(tie);
  // Replaces an earlier tie whole, armed state and timestamps included; two requests are not
  // merged.
  child->tie->set(std::move(tie));
  const std::string reply = "OK: '" + track_name + "' tied to '" + parent_name + "' (will stop when '" + parent_name +
                            "' stops" + suffix + ")";
  debug_log(e.log, "cmd_tie: " + reply);
  return reply;
}

std::string cmd_untie(const std::string& track_name, TrackContext& e) {
  debug_log(e.log, "cmd_untie ENTER: track_name='" + track_name + "'");
  // An empty optional means no such track, which is an error; a track without a tie still gets an
  // OK reply.
  const std::optional<std::string> reply =
      e.tracks.track_map.read([&](const TrackMap& m) -> std::optional<std::string> {
        auto it = m.find(track_name);
        if (it == m.end()) return std::nullopt;
        // Testing and clearing share one write, so the reply matches what was really removed.
        const bool had = it->second.tie->write([](std::optional<TieLink>& t) {
          const bool was = t.has_value();
          t.reset();
          return was;
        });
        return had ? "OK: '" + track_name + "' untied" : "OK: '" + track_name + "' was not tied";
      });
  if (!reply) {
    debug_log(e.log, "cmd_untie: ERROR - track '" + track_name + "' not found");
    return "Error: track '" + track_name + "' not found";
  }
  debug_log(e.log, "cmd_untie: " + *reply);
  return *reply;
}

std::string cmd_tie_default_recover(const std::string& recover, TrackContext& e) {
  // An unknown word is not refused: it sets the default to None, and the reply says "none". Ties
  // already made keep the mode they were built with.
  const RecoverMode mode = recover_mode_from_text(recover);
  e.dsp.default_tie_recover.set(mode);
  return "OK: tie default recover mode set to " + std::string(recover_mode_name(mode));
}

std::string tie_status_line(const std::string& child, const TieLink& t, std::optional<float> parent_peak, Instant now) {
  std::string status;
  if (t.suspended)
    status = "suspended";
  else if (t.armed)
    status = "armed";
  else if (t.retie_on_recover)
    status = "disarmed (waiting to re-arm)";
  else
    status = "disarmed";
  std::string below_for = "-";
  if (t.below_since) {
    const auto ms =
        now > *t.below_since ? std::chrono::duration_cast<std::chrono::milliseconds>(now - *t.below_since).count() : 0;
    below_for = std::to_string(ms) + " ms";
  }
  auto ago = [&](const std::optional<Instant>& at) {
    return at ? fixed_decimal_text(seconds_between(*at, now), 1) + "s ago" : std::string("-");
  };
  const std::string parents = t.parents.empty() ? t.parent : join_texts(t.parents, "|");
  // A rearm_db that was not given prints as "-", although the tie reply names a level. parent_db
  // is "-inf" when the parent is absent, but -120.0 when its peak is 0.
  return child + " -> " + t.parent + " (min_db=" + opt_fixed(t.min_db, 1) + ", rearm_db=" + opt_fixed(t.rearm_db, 1) +
         ", hold_ms=" + opt_plain(t.hold_ms) + ", retie_on_recover=" + flag(t.retie_on_recover) +
         ", recover=" + std::string(recover_mode_name(t.recover)) +
         ", recover_curve=" + std::string(recover_curve_name(t.recover_curve)) +
         ", target_gain=" + fixed_decimal_text(t.target_gain, 2) + ", status=" + status + ", below_for=" + below_for +
         ", parent_db=" + (parent_peak ? fixed_decimal_text(peak_db(*parent_peak), 1) : std::string("-inf")) +
         " dB, last_trigger=" + ago(t.last_trigger) + ", last_rearm=" + ago(t.last_rearm) +
         ", fade_ms=" + opt_plain(t.fade_ms) + ", cascade=" + flag(t.cascade) +
         ", stop_on_mute=" + flag(t.stop_on_mute) + ", parents=" + parents +
         ", logic=" + (t.parent_logic_and ? "and" : "or") + ", gate_scheduler_only=" + flag(t.gate_scheduler_only) +
         ", linger_ms=" + opt_plain(t.linger_ms) + ")";
}

std::string cmd_ties(TrackContext& e) {
  // Read once, so all lines share one reference time. A tie may be stamped after this point, which
  // is why the ages are held at 0 instead of going negative.
  const Instant now = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  e.tracks.track_map.read([&](const TrackMap& m) {
    for (const auto& [name, track] : m) {
      const std::optional<TieLink> tie = track.tie->get();
      if (!tie) continue;
      std::optional<float> peak;
      // Relaxed order is enough, as the peak is just displayed. A tie with several parents shows
      // the main parent's peak.
      if (auto p = m.find(tie->parent); p != m.end()) peak = p->second.peak->load(std::memory_order_relaxed);
      lines.push_back(tie_status_line(name, *tie, peak, now));
    }
  });
  if (lines.empty()) return "No ties active";
  return join_texts(lines, "\n");
}

}  // namespace velmora
