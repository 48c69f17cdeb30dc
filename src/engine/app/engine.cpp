#include "engine/app/engine.hpp"

#include "base/env.hpp"
#include "base/exe_dir.hpp"
#include "engine/effects/track_chains.hpp"

namespace velmora {

Engine::Engine(std::uint64_t load_threads, std::chrono::nanoseconds timeout, std::uint64_t cache_bytes)
    : EngineCoreStates(load_threads, timeout, cache_bytes),
      TrackContext{{log_sink, runtime_services, loading_state, bank_list},
                   dsp_state,
                   output_cells,
                   track_state,
                   EngineCoreStates::transport.tempo,
                   engine_hooks} {}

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
  install_effect_hooks(engine->hooks);
  return engine;
}

EngineHandle upgrade_engine_handle(const Engine& engine) {
  return engine.self_handle.read([](const std::weak_ptr<Engine>& w) { return w.lock(); });
}

}  // namespace velmora
