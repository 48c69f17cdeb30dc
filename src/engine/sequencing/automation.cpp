/*
 * Loads time/value points from a preset or file, checks them, and installs them as an envelope on
 * the volume, pan or pitch of the selected tracks. File work and checks finish before the track
 * map is read, so a slow disk does not hold up the map. Inside the map read, targets are selected
 * and the parameter tested before the first write, so a refused request changes no track. Setting
 * an envelope clears the LFO of the same parameter, the counterpart of what setting an LFO does.
 */
#include "engine/sequencing/automation.hpp"

#include <chrono>
#include <cmath>

#include "base/file_text.hpp"
#include "base/float_text.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/sequencing/lfo_tremolo.hpp"
#include "engine/sequencing/mod_presets.hpp"
#include "engine/tracks/target_select.hpp"

namespace velmora {

namespace {

// Tries the plain point list first and falls back to general JSON, which also accepts an object
// holding the list under "points". The first reader's error is dropped; what the caller sees comes
// from the second attempt, which can name the faulty part.
Result<std::vector<AutomationPoint>> preset_points(const std::string& name) {
  const auto path = find_mod_preset(name);
  if (!path) return err("Error: automation preset '" + name + "' not found");
  auto text = read_whole_text(*path);
  if (!text) return err("Error reading automation preset '" + *path + "': " + text.error());
  if (auto points = read_automation_points(text.value())) return std::move(points.value());
  auto value = parse_json(text.value());
  if (!value) return err("Error parsing automation preset '" + *path + "': " + value.error());
  // Points into the parsed value instead of copying it, and may be moved on to its "points" member
  // below; the value must therefore stay alive until the loop ends.
  const nlohmann::json* candidate = &value.value();
  if (candidate->is_object()) {
    auto it = candidate->find("points");
    if (it == candidate->end()) return err("preset missing 'points' array");
    candidate = &*it;
  }
  if (!candidate->is_array())
    return err("Error parsing automation preset '" + *path +
               "': " + invalid_type_text(describe_value(*candidate), "a sequence"));
  std::vector<AutomationPoint> points;
  // The first bad item fails the whole preset, so a partial list is not returned.
  for (const nlohmann::json& item : *candidate) {
    auto p = automation_point_from_value(item);
    if (!p) return err("Error parsing automation preset '" + *path + "': " + p.error());
    points.push_back(p.value());
  }
  return points;
}

// Has no second attempt as presets do: what read_automation_points refuses is an error here.
Result<std::vector<AutomationPoint>> file_points(const std::string& file) {
  auto text = read_whole_text(file);
  if (!text) return err("Error reading automation file: " + text.error());
  auto points = read_automation_points(text.value());
  if (!points) return err("Error parsing automation JSON: " + points.error());
  return std::move(points.value());
}

}  // namespace

Result<std::vector<AutomationPoint>> load_automation_points(const std::optional<std::string>& file,
                                                            const std::optional<std::string>& preset) {
  // A placeholder, because a Result needs a starting value; each path below replaces it or
  // returns.
  Result<std::vector<AutomationPoint>> points = err("");
  // A preset counts as named even when its text is empty, whereas an empty file name counts as no
  // file.
  if (preset) {
    points = preset_points(*preset);
  } else if (!file || file->empty()) {
    return err("Error: automation requires a file or preset");
  } else {
    points = file_points(*file);
  }
  if (!points) return points;
  if (points->empty()) return err("Error: automation file must contain at least one point");
  // Runs after both sources have joined, so presets and files meet the same test before their
  // numbers reach an envelope.
  for (std::size_t i = 0; i < points->size(); ++i) {
    const AutomationPoint& p = (*points)[i];
    if (!std::isfinite(p.time) || !std::isfinite(p.value))
      return err("Error: automation point " + std::to_string(i + 1) + " is not finite");
  }
  return points;
}

std::string cmd_automation(const std::string& name, const std::optional<std::string>& param_opt,
                           const std::optional<std::string>& file, const std::optional<std::string>& preset,
                           TrackContext& e, bool loop) {
  auto points = load_automation_points(file, preset);
  if (!points) return points.error();
  // A missing parameter becomes an empty text so that the error reply can be built; whether it was
  // given at all is still tested through param_opt.
  const std::string param = param_opt.value_or("");
  const Instant start = std::chrono::steady_clock::now();
  // Built once, with one start time, and then set on the matched tracks, which therefore run in
  // step. The last argument is true for pitch alone.
  const AutomationEnvelope env = make_automation_envelope(std::move(points.value()), start, loop, param == "pitch");
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    // Must come before the parameter test, which looks at the first target.
    if (targets.tracks.empty()) return targets_error(targets, name);
    // Testing one track is enough: modulation_slots decides by the parameter's text, not by the
    // track. That also makes the unchecked dereference in the loop valid.
    if (!param_opt || !modulation_slots(*targets.tracks.front().second, param))
      return "Error: invalid automation param '" + param + "'";
    for (const auto& [n, t] : targets.tracks) {
      const ModulationSlots slots = *modulation_slots(*t, param);
      (*slots.envelope)->set(env);
      (*slots.lfo)->store(std::nullopt);
    }
    // g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const std::string summary =
        "(" + std::to_string(env.points.size()) + " points, " + fixed_decimal_text(env.length, 2) + "s)";
#pragma GCC diagnostic pop
    // A pattern reply gives the number of tracks and leaves out the parameter; a single name gives
    // both. Three points over 1.5 seconds read "(3 points, 1.50s)".
    if (targets.pattern)
      return "OK: automation loaded for " + std::to_string(targets.tracks.size()) + " tracks " + summary;
    return "OK: automation loaded for '" + param + "' on '" + name + "' " + summary;
  });
}

// Clears the envelope slot and leaves the LFO slot alone, so an LFO that the automation had
// replaced does not come back.
std::string cmd_automation_off(const std::string& name, const std::optional<std::string>& param_opt, TrackContext& e) {
  const std::string param = param_opt.value_or("");
  return e.tracks.track_map.read([&](const TrackMap& map) -> std::string {
    const TrackTargets targets = select_targets(map, name);
    if (targets.tracks.empty()) return targets_error(targets, name);
    if (!param_opt || !modulation_slots(*targets.tracks.front().second, param))
      return "Error: invalid automation param '" + param + "'";
    for (const auto& [n, t] : targets.tracks) (*modulation_slots(*t, param)->envelope)->set(std::nullopt);
    if (targets.pattern) return "OK: automation stopped for " + std::to_string(targets.tracks.size()) + " tracks";
    return "OK: automation stopped for '" + param + "' on '" + name + "'";
  });
}

}  // namespace velmora
