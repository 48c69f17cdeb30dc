/*
 * Applies a preset in two stages: the file is read and parsed in full, then its settings are
 * stored and its entries are built and appended in file order. A read or parse error therefore
 * leaves the track untouched, while a later build error does not undo earlier steps.
 */
#include "engine/effects/effect_presets.hpp"

#include <utility>

#include "base/blocking_pool.hpp"
#include "engine/effects/effect_factory.hpp"

namespace velmora {

namespace {

asio::awaitable<Result<EffectPreset>> read_preset_off_loop(TrackContextHandle engine, std::string name) {
  // This handle keeps the pool alive while the coroutine is suspended. Without a pool, the file is
  // read on the calling thread, which blocks it.
  std::shared_ptr<BlockingPool> pool = engine->services.blocking_pool;
  if (!pool) co_return read_effect_preset(name);
  auto work = [name = std::move(name)] { return read_effect_preset(name); };
  Result<EffectPreset> r = co_await run_blocking(*pool, std::move(work));
  co_return r;
}

}  // namespace

asio::awaitable<Result<void>> apply_effect_options(TrackContextHandle engine, Track track, std::string preset) {
  TrackContextHandle reader = engine;
  Result<EffectPreset> read = co_await read_preset_off_loop(std::move(reader), std::move(preset));
  if (!read) co_return err(read.error());
  EffectPreset& p = read.value();
  if (p.spatial_mode) track.spatial_mode->store(*p.spatial_mode);
  if (p.air_absorption) track.air_absorption->store(*p.air_absorption);
  if (p.occlusion) track.occlusion->store(*p.occlusion);
  for (Command& entry : p.entries) {
    if (!entry.effect) continue;
    // The kind is copied out before the entry is moved into the build call.
    std::string kind = *entry.effect;
    TrackContextHandle e = engine;
    EffectResult built = co_await build_effect(std::move(e), std::move(kind), std::move(entry), track);
    if (!built) co_return err(built.error());
    append_to_chain(*track.track_effects, std::move(built.value()));
  }
  co_return Result<void>{};
}

void install_effect_preset_hook(EngineHooks& hooks) { hooks.apply_effect_options = &apply_effect_options; }

}  // namespace velmora
