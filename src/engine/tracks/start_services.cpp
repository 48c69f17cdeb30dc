#include "engine/tracks/start_services.hpp"

#include "engine/tracks/track_context.hpp"

namespace velmora {

Result<void> start_apply_effect_options(TrackContext& ctx, const Track& track, const std::string& preset) {
  if (!ctx.hooks.apply_effect_options) return err("effect presets are not available in this build");
  return ctx.hooks.apply_effect_options(ctx, track, preset);
}

Result<void> start_apply_bus_effects(TrackContext& ctx, const Track& track) {
  if (ctx.hooks.apply_bus_effects) return ctx.hooks.apply_bus_effects(ctx, track);
  auto bus = track.routed_bus();
  if (!bus) return {};
  const bool any = bus->effects.read([](const std::vector<BusEffectTemplate>& v) { return !v.empty(); });
  if (any) return err("bus effect chains are not available in this build");
  return {};
}

Result<void> start_apply_master_effects(TrackContext& ctx, const Track& track) {
  if (ctx.hooks.apply_master_effects) return ctx.hooks.apply_master_effects(ctx, track);
  const bool any = ctx.dsp.master_effects.read([](const std::vector<BusEffectTemplate>& v) { return !v.empty(); });
  if (any) return err("master effect chains are not available in this build");
  return {};
}

Result<std::vector<float>> start_phase_vocoder(const EngineHooks& hooks, const std::vector<float>& samples,
                                               std::uint16_t channels, float speed, float semitones) {
  if (!hooks.phase_vocoder) return err("time_stretch/formant needs the phase vocoder, which is not available in this build");
  return hooks.phase_vocoder(samples, channels, speed, semitones);
}

}  // namespace velmora
