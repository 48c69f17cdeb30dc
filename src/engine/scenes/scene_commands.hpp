#pragma once
// Starting, stopping, listing and reloading scenes, and the scene registry
// those commands keep.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/scenes/scene_runner.hpp"
#include "engine/scenes/scene_types.hpp"

namespace velmora {

// The enter and exit command files of the scene's states that `exists`
// does not find, each once, in the order of the states and enter before exit.
std::vector<std::string> missing_command_files(const SceneDef& def,
                                               const std::function<bool(const std::string&)>& exists);

// Finds and loads the scene (blocking file work), then replaces any runner
// of that name by a new one spawned on the engine's executor.
std::string cmd_scene_start(const std::string& name, const std::optional<std::string>& file, ScenesState& scenes,
                            TrackContextHandle engine);
std::string cmd_scene_stop(const std::optional<std::string>& name, ScenesState& scenes);
std::string cmd_scene_list(ScenesState& scenes);
// The enter file of the new start state runs one level below `outer`.
asio::awaitable<std::string> cmd_scene_reload(std::string name, std::optional<std::string> file, ScenesState& scenes,
                                              TrackContextHandle engine, RequestContext outer);

// Registers a runner of `def` under its name with the given environment
// (the scene start's step after loading); gives nothing.
void start_scene_runner(ScenesState& scenes, const SceneDef& def, SceneRunnerEnv env, asio::any_io_executor executor);

}  // namespace velmora
