/*
 * Starts, stops, lists and reloads scenes, keeping one handle per name in scenes.scene_registry. A
 * handle shares a state cell and a stop flag with its runner coroutine, and these are how a
 * command reaches a runner after the start. Handles change only under the registry's write lock.
 * Stopping sets the flag and drops the handle without waiting for the coroutine, so a runner may
 * outlive its registry entry for a while.
 */
#include "engine/scenes/scene_commands.hpp"

#include <algorithm>
#include <filesystem>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "engine/scenes/scene_loading.hpp"

namespace velmora {

namespace {

// The result can be empty when there is neither a runtime nor a services executor; cmd_scene_start
// tests for that before it spawns.
asio::any_io_executor task_executor(TrackContext& e) {
  if (e.services.runtime) return e.services.runtime->next_executor();
  return e.services.executor;
}

// The runner is asked to stop through its flag only; its task ends on its
// own and its completion discards the outcome.
void retire(SceneHandle& h) {
  h.stop->exchange(true, std::memory_order_seq_cst);
  h.task.reset();
}

}  // namespace

// Checks the enter and exit files of each state. A file used by several states is reported once,
// at its first use.
std::vector<std::string> missing_command_files(const SceneDef& def,
                                               const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> missing;
  auto note = [&](const std::optional<std::string>& file) {
    if (!file || exists(*file)) return;
    if (std::find(missing.begin(), missing.end(), *file) == missing.end()) missing.push_back(*file);
  };
  for (const auto& [state_name, state] : def.states) {
    note(state.enter);
    note(state.exit);
  }
  return missing;
}

// Starting a scene under a name already in use replaces it: the old runner is told to stop, and a
// new handle with fresh flags takes its place.
void start_scene_runner(ScenesState& scenes, const SceneDef& def, SceneRunnerEnv env, asio::any_io_executor executor) {
  scenes.scene_registry.write([&](std::map<std::string, SceneHandle>& reg) {
    if (auto old = reg.find(def.name); old != reg.end()) {
      retire(old->second);
      // The old entry must go first, because emplace leaves an existing key untouched.
      reg.erase(old);
    }
    SceneHandle h;
    h.definition = def;
    h.current_state = make_cell<std::string>(def.start);
    h.stop = std::make_shared<std::atomic<bool>>(false);
    h.task = std::make_shared<std::atomic<bool>>(false);
    // The completion handler keeps its own reference, since the handle is moved into the registry
    // and may drop its copy before the runner ends.
    auto ended = h.task;
    asio::co_spawn(executor, run_scene(def.name, def, std::move(env), h.current_state, h.stop),
                   [ended](std::exception_ptr) { ended->store(true); });
    reg.emplace(def.name, std::move(h));
  });
}

std::string cmd_scene_start(const std::string& name, const std::optional<std::string>& file, ScenesState& scenes,
                            TrackContextHandle engine) {
  if (name.empty()) return "Error: scene name required";
  auto path = find_scene_file(name, file);
  if (!path) return "Error: scene '" + name + "' not found (looked for " + debug_opt_text(file, kQuoteInvisible) + ")";
  auto def = load_scene(name, *path);
  if (!def) return def.error();
  // Tested before start_scene_runner, so without an executor a running scene of the same name is
  // left alone.
  if (!task_executor(*engine)) return "Error: scene runners need the engine's executor";
  start_scene_runner(scenes, *def, engine_scene_env(engine, scenes.commands), task_executor(*engine));
  // The scene runs whatever it finds; the files it cannot find are named.
  const std::vector<std::string> missing = missing_command_files(*def, [](const std::string& f) {
    // The error_code overload reports a failed lookup as false, so a path that cannot be examined
    // is listed as missing instead of throwing.
    std::error_code ec;
    return std::filesystem::exists(f, ec);
  });
  if (!missing.empty()) {
    std::string list;
    for (const auto& m : missing) list += (list.empty() ? "" : ", ") + m;
    return "Warning: scene '" + name + "' started from '" + *path + "'; missing command file(s): " + list;
  }
  return "OK: scene '" + name + "' started from '" + *path + "'";
}

std::string cmd_scene_stop(const std::optional<std::string>& name, ScenesState& scenes) {
  return scenes.scene_registry.write([&](std::map<std::string, SceneHandle>& reg) -> std::string {
    // No name means all scenes; with none running this still succeeds and reports 0.
    if (!name) {
      const std::size_t n = reg.size();
      for (auto& [key, h] : reg) retire(h);
      reg.clear();
      return "OK: stopped " + std::to_string(n) + " scene(s)";
    }
    auto it = reg.find(*name);
    if (it == reg.end()) return "Error: scene '" + *name + "' not running";
    retire(it->second);
    reg.erase(it);
    return "OK: scene '" + *name + "' stopped";
  });
}

// The registry is an ordered map, so scenes come out sorted by name, one per line, as in "intro
// (state=idle)".
std::string cmd_scene_list(ScenesState& scenes) {
  return scenes.scene_registry.read([&](const std::map<std::string, SceneHandle>& reg) -> std::string {
    if (reg.empty()) return "No scenes running";
    std::string out;
    for (const auto& [key, h] : reg) {
      if (!out.empty()) out += '\n';
      out += key + " (state=" + h.current_state->get() + ")";
    }
    return out;
  });
}

// Loads the file anew and puts the running scene back to its start state, keeping its runner. The
// file is loaded before the registry is looked at, so a load error is reported even for a scene
// that is not running.
asio::awaitable<std::string> cmd_scene_reload(std::string name, std::optional<std::string> file, ScenesState& scenes,
                                              TrackContextHandle engine, RequestContext outer) {
  if (name.empty()) co_return "Error: scene name required";
  auto find_and_load = [name, file]() -> Result<std::pair<std::string, SceneDef>> {
    auto path = find_scene_file(name, file);
    if (!path) return err("Error: scene '" + name + "' not found");
    auto def = load_scene(name, *path);
    if (!def) return Err{def.error()};
    return std::pair<std::string, SceneDef>{*path, std::move(*def)};
  };
  Result<std::pair<std::string, SceneDef>> loaded = err("");
  if (engine->services.blocking_pool) {
    Result<std::pair<std::string, SceneDef>> got =
        co_await run_blocking(*engine->services.blocking_pool, std::move(find_and_load));
    loaded = std::move(got);
  } else {
    loaded = find_and_load();
  }
  if (!loaded) co_return loaded.error();
  const std::string path = loaded->first;
  const SceneDef def = loaded->second;
  bool running = false;
  std::optional<std::string> enter;
  scenes.scene_registry.write([&](std::map<std::string, SceneHandle>& reg) {
    auto it = reg.find(name);
    if (it == reg.end()) return;
    running = true;
    // State and definition change under one lock, so cmd_scene_list and cmd_scene_stop cannot come
    // in between.
    it->second.current_state->set(def.start);
    it->second.definition = def;
    // The enter file's name is copied out so that its commands run after the lock is released;
    // running them inside would hold the registry across an await.
    if (auto s = def.states.find(def.start); s != def.states.end() && s->second.enter) enter = s->second.enter;
  });
  if (!running) co_return "Error: scene '" + name + "' not running";
  if (enter) {
    Result<std::vector<std::string>> ran =
        co_await run_stored_file(engine, scenes.commands, *enter, outer, std::nullopt);
    if (!ran) co_return "Warning: scene '" + name + "' reloaded but enter failed: " + ran.error();
  }
  co_return "OK: scene '" + name + "' reloaded from '" + path + "'";
}

}  // namespace velmora
