#include "engine/app/engine.hpp"

#include "base/env.hpp"
#include "base/exe_dir.hpp"
#include "base/text.hpp"
#include "engine/app/command_files.hpp"
#include "engine/app/handle_command.hpp"
#include "engine/effects/effect_presets.hpp"
#include "engine/effects/track_chains.hpp"
#include "engine/sequencing/tie_gate.hpp"

namespace velmora {

namespace {

// A nested command from track code, scenes, objects or scripts: through
// handle_command on the engine that the context belongs to (the handle of a
// track context is always the engine's own).
asio::awaitable<std::string> run_nested_command(TrackContextHandle ctx, Command cmd,
                                                std::optional<CommandOrigin> origin, RequestContext outer) {
  const EngineHandle engine = std::static_pointer_cast<Engine>(ctx);
  std::string reply = co_await handle_command(cmd, origin, engine, outer);
  co_return reply;
}

// The services every engine has: the command entry, the effect presets, the
// bus and master chains and the generated tracks' reverb and soft clipper.
void install_service_hooks(EngineHooks& hooks) {
  hooks.run_command = run_nested_command;
  install_effect_hooks(hooks);
  install_effect_preset_hook(hooks);
}

Result<std::vector<Command>> read_stored_file(const std::string& path) { return read_command_file(path); }
Result<std::vector<Command>> expand_stored_script(nlohmann::json item) { return expand_script(std::move(item)); }

}  // namespace

Engine::Engine(std::uint64_t load_threads, std::chrono::nanoseconds timeout, std::uint64_t cache_bytes)
    : EngineCoreStates(load_threads, timeout, cache_bytes),
      TrackContext{{log_sink, runtime_services, loading_state, bank_list},
                   dsp_state,
                   output_cells,
                   track_state,
                   playback_tap_state,
                   EngineCoreStates::transport.tempo,
                   engine_hooks} {
  install_service_hooks(engine_hooks);
  scenes.commands = {run_nested_command, read_stored_file, expand_stored_script};
}

Result<EngineHandle> build_engine(std::uint64_t load_threads, std::chrono::nanoseconds load_timeout,
                                  std::uint64_t cache_bytes, asio::any_io_executor executor,
                                  std::shared_ptr<BlockingPool> pool) {
  init_exe_dir();
  auto opened = open_default_output();
  if (!opened) return err(opened.error());
  std::string default_hrtf = env_text("VELMORA_HRTF_PATH").value_or(kDefaultHrtfPath);
  auto engine = std::make_shared<Engine>(load_threads, load_timeout, cache_bytes);
  engine->output = OutputCells(std::move(opened.value()));
  engine->tracks.hrtf_profile_map.write([&](auto& m) { m["default"] = default_hrtf; });
  engine->loading.ytdlp.set(ytdlp_settings_from_env());
  engine->services.executor = std::move(executor);
  engine->services.blocking_pool = std::move(pool);
  engine->services.write_pool = std::make_shared<BlockingPool>(kWritePoolThreads);
  install_tie_gate(engine->hooks);
  // A service missing here would fail requests one by one: refuse to start.
  if (const auto missing = missing_engine_hooks(engine->hooks); !missing.empty())
    return err(engine_hooks_fault(missing));
  return engine;
}

std::string engine_hooks_fault(const std::vector<std::string>& missing) {
  return "engine start-up: required service hooks not installed: " + join_texts(missing, ", ");
}

EngineHandle upgrade_engine_handle(const Engine& engine) {
  return engine.self_handle.read([](const std::weak_ptr<Engine>& w) { return w.lock(); });
}

}  // namespace velmora
