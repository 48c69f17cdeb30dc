#pragma once
// Scene files as read: the start state and the named states with their
// command files, stay times and transitions. No defaults are applied here.
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

struct MeterCondFile {
  std::string track;
  float threshold = 0.0f;
  bool operator==(const MeterCondFile&) const = default;
};

struct SceneTransitionFile {
  std::string to;
  std::optional<float> weight;
  std::optional<float> min_time;
  std::optional<float> max_time;
  std::optional<std::string> if_track_active;
  std::optional<MeterCondFile> if_meter_above;
  std::optional<MeterCondFile> if_meter_below;
  bool operator==(const SceneTransitionFile&) const = default;
};

struct SceneStateFile {
  std::optional<std::string> enter;
  std::optional<std::string> exit;
  std::optional<float> min_time;
  std::optional<float> max_time;
  std::optional<float> dwell;
  std::optional<std::vector<SceneTransitionFile>> next;
  bool operator==(const SceneStateFile&) const = default;
};

struct SceneFile {
  std::optional<std::string> start;
  std::unordered_map<std::string, SceneStateFile> states;  // no order
};

// The whole text of a scene file.
Result<SceneFile> read_scene_file(std::string_view text);

// The record readers, at the reader's position.
Result<SceneStateFile> read_scene_state(JsonReader& r);
Result<SceneTransitionFile> read_scene_transition(JsonReader& r);
// Null gives an absent condition.
Result<std::optional<MeterCondFile>> read_meter_cond(JsonReader& r);

}  // namespace velmora
