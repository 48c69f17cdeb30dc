#pragma once
// Scenes and objects: loaded scene definitions, the handles of running scene
// runners, object definitions, and the two registries the engine keeps.
// Stored commands run through the engine's one command entry, which lives
// above this folder: the engine fills `StoredCommands` when it is built.
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "base/cell.hpp"
#include "base/result.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct TrackActive {
  std::string prefix;
};
struct MeterAbove {
  std::string track;
  float threshold = 0.0f;
};
struct MeterBelow {
  std::string track;
  float threshold = 0.0f;
};
struct Always {};
using TransitionCondition = std::variant<TrackActive, MeterAbove, MeterBelow, Always>;

struct SceneTransition {
  std::string to;
  TransitionCondition condition = Always{};
  float weight = 1.0f;    // never below 0
  float min_time = 0.0f;  // seconds, never below 0
  float max_time = 0.0f;  // seconds, never below 0 (may lie below min_time)
};

struct SceneState {
  std::string name;
  std::vector<SceneTransition> transitions;
  std::optional<std::string> enter;
  std::optional<std::string> exit;
  float min_time = 2.0f;  // 0 <= min_time <= max_time
  float max_time = 2.0f;
};

struct SceneDef {
  std::string name;
  std::string start;
  std::map<std::string, SceneState> states;  // never empty once loaded
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

struct SceneHandle {
  SceneDef definition;
  SharedCell<std::string> current_state;
  StopFlag stop;
  // The runner task: raised when it has ended (its outcome, a failure
  // included, is discarded by its completion).
  std::shared_ptr<std::atomic<bool>> task;
};

struct ObjectDef {
  std::string file;
  std::map<std::string, std::string> options;  // option name -> command file path; never empty
};

// The engine's entry for stored commands, filled by the engine at its start.
struct StoredCommands {
  // Runs one command as a request one level below `outer`.
  asio::awaitable<std::string> (*run)(TrackContextHandle engine, Command cmd, std::optional<CommandOrigin> origin,
                                      RequestContext outer) = nullptr;
  // Reads a whole command file (blocking work).
  Result<std::vector<Command>> (*read_file)(const std::string& path) = nullptr;
  // Expands one script item, making its weighted choices.
  Result<std::vector<Command>> (*expand)(nlohmann::json item) = nullptr;
};

struct ScenesState {
  RwCell<std::map<std::string, ObjectDef>> object_registry;
  RwCell<std::map<std::string, SceneHandle>> scene_registry;
  StoredCommands commands;
};

}  // namespace velmora
