#pragma once
// The scene runner: one task per started scene that enters states, runs
// their command files, stays, and moves on along weighted, conditional
// transitions until its stop flag is seen or its next state is missing.
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/cell.hpp"
#include "base/result.hpp"
#include "engine/scenes/scene_types.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

// Runs one command file, giving its replies or its read error; once `stop`
// is raised it starts no further command of the file.
using SceneFileRunner =
    std::function<asio::awaitable<Result<std::vector<std::string>>>(std::string path, StopFlag stop)>;

struct SceneRunnerEnv {
  TrackContextHandle engine;  // the track map the conditions look at, the debug log
  SceneFileRunner run_file;
};

// The runner's environment on the engine's own command entry: each file is
// read on the blocking pool and its commands start from a fresh request.
SceneRunnerEnv engine_scene_env(TrackContextHandle engine, StoredCommands commands);

// Reads `path` (on the blocking pool when there is one) and runs its
// commands one after another, each one level below `outer`; with a `stop`
// flag, none starts once the flag is raised (the replies end there).
asio::awaitable<Result<std::vector<std::string>>> run_stored_file(TrackContextHandle engine, StoredCommands commands,
                                                                  std::string path, RequestContext outer,
                                                                  std::optional<CommandOrigin> origin,
                                                                  StopFlag stop = nullptr);

// Reads a command file on the blocking pool (inline without one).
asio::awaitable<Result<std::vector<Command>>> read_stored_file(TrackContextHandle engine, StoredCommands commands,
                                                               std::string path);

bool condition_holds(const TransitionCondition& c, const RwCell<TrackMap>& tracks);

// The next transition at or after `index` whose condition holds now; moves
// `index` past it.
std::optional<SceneTransition> next_open_transition(const std::vector<SceneTransition>& list, std::size_t& index,
                                                    const RwCell<TrackMap>& tracks);

// Index of the transition chosen by weight among `open` (not empty): the
// total and the draw are in 64-bit floats; all weights 0 gives the first.
std::size_t choose_transition(const std::vector<SceneTransition>& open, std::mt19937_64& rng);

// A uniform draw in [lo, hi) when hi > lo, else lo; seconds.
double draw_time(float lo, float hi, std::mt19937_64& rng);

// Once `stop` is raised the runner starts no further command: not the rest
// of a file it is running (a command already running finishes), no exit
// file, no other state.
asio::awaitable<void> run_scene(std::string name, SceneDef def, SceneRunnerEnv env,
                                SharedCell<std::string> current_state, StopFlag stop);

}  // namespace velmora
