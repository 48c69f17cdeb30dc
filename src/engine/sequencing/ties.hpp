#pragma once
// Ties: a track (the child) that stops, or is suspended and brought back,
// with one or more parent tracks. The gate that evaluates a tie every tick
// is in tie_gate.hpp.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/dsp/tie.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The tie values of a request, as given (absent kept apart from false).
struct TieValues {
  std::optional<float> min_db, rearm_db, hold_ms, tie_fade_ms, target_gain, linger_ms;
  std::optional<std::string> recover, recover_curve, parent_logic;
  std::optional<std::vector<std::string>> parents;
  std::optional<bool> retie_on_recover, cascade, stop_on_mute, gate_scheduler_only;
};

// "equalpower", "equal" or "eq" in any letter case.
bool is_equal_power_curve(std::string_view text);
// "restart" and "resume" in any letter case; anything else is None.
RecoverMode recover_mode_from_text(std::string_view text);
std::string_view recover_mode_name(RecoverMode mode);
std::string_view recover_curve_name(RecoverCurve curve);

// A new, armed tie to `parent_name` from the request's values, with the
// engine's default recover mode when none is given, and a new generation.
TieLink build_tie_link(const TieValues& values, const std::string& parent_name, RecoverMode default_recover);

// The tail of the tie reply after the parent's name: empty without a level
// threshold, else " or falls below ... dB" with the hold, auto-retie, re-arm
// level and recover mode.
std::string tie_reply_suffix(const TieLink& tie);

std::string cmd_tie(const std::string& track_name, const std::string& tied_to_name, const TieValues& values,
                    TrackContext& engine);
std::string cmd_untie(const std::string& track_name, TrackContext& engine);
std::string cmd_ties(TrackContext& engine);
std::string cmd_tie_default_recover(const std::string& recover, TrackContext& engine);

// One line of the "ties" listing; `parent_peak` is the parent's last peak,
// none when no track has the parent's name.
std::string tie_status_line(const std::string& child, const TieLink& tie, std::optional<float> parent_peak,
                            Instant now);

// A level in dB of a peak: 20 log10(peak), -120 for a peak of 0 or less.
float peak_db(float peak);

}  // namespace velmora
