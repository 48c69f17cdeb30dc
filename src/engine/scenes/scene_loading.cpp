/*
 * Turns a scene name into the path of an existing file, and that file's text into a SceneDef whose
 * omitted times and weights are filled in. Loading reads, parses and then converts state by state
 * and, within a state, transition by transition; the first failure returns a text that carries the
 * path.
 */
#include "engine/scenes/scene_loading.hpp"

#include <algorithm>

#include "base/file_text.hpp"
#include "engine/protocol/scene_file.hpp"

namespace velmora {

std::optional<std::string> find_scene_file(const std::string& name, const std::optional<std::string>& file) {
  if (file) {
    if (path_exists(*file)) return *file;
    if (name.empty()) return std::nullopt;
  }
  for (const char* pattern : {"scenes/", "scene/", ""}) {
    std::string candidate = std::string(pattern) + name + ".json";
    if (path_exists(candidate)) return candidate;
  }
  return std::nullopt;
}

namespace {

SceneTransition convert_transition(const SceneTransitionFile& f) {
  SceneTransition t;
  t.to = f.to;
  // The tests run in this order and the first condition present wins, so a transition giving both
  // if_track_active and if_meter_above is judged by the track alone.
  if (f.if_track_active)
    t.condition = TrackActive{*f.if_track_active};
  else if (f.if_meter_above)
    t.condition = MeterAbove{f.if_meter_above->track, f.if_meter_above->threshold};
  else if (f.if_meter_below)
    t.condition = MeterBelow{f.if_meter_below->track, f.if_meter_below->threshold};
  else
    t.condition = Always{};
  t.weight = std::max(f.weight.value_or(1.0f), 0.0f);
  t.min_time = std::max(f.min_time.value_or(0.0f), 0.0f);
  t.max_time = std::max(f.max_time.value_or(0.0f), 0.0f);
  return t;
}

SceneState convert_state(const std::string& key, const SceneStateFile& f) {
  SceneState s;
  s.name = key;
  // Dwell stands in for whichever bound is missing. Dwell 4 alone gives a stay of 4 to 4; min_time
  // 5 alone gives 5 to 5, since the default dwell of 2 is raised to the minimum; min_time 3 with
  // max_time 1 gives 3 to 3.
  const float d = std::max(f.dwell.value_or(2.0f), 0.0f);
  s.min_time = std::max(f.min_time.value_or(d), 0.0f);
  s.max_time = std::max(f.max_time.value_or(std::max(d, s.min_time)), s.min_time);
  s.enter = f.enter;
  s.exit = f.exit;
  if (f.next)
    for (const auto& t : *f.next) s.transitions.push_back(convert_transition(t));
  return s;
}

}  // namespace

Result<SceneDef> load_scene(const std::string& name, const std::string& path) {
  auto text = read_whole_text(path);
  if (!text) return err("Error reading scene '" + path + "': " + text.error());
  auto file = read_scene_file(*text);
  if (!file) return err("Error parsing scene '" + path + "': " + file.error());
  if (file->states.empty()) return err("Error: scene '" + path + "' has no states defined");
  SceneDef def;
  def.name = name;
  for (const auto& [key, state] : file->states) def.states.emplace(key, convert_state(key, state));
  // Taking begin() relies on the empty check above. A start named by the file is not looked up
  // here; run_scene ends at its first lookup if no state has that name.
  def.start = file->start ? *file->start : def.states.begin()->first;
  return def;
}

}  // namespace velmora
