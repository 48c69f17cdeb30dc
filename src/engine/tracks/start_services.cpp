#include "engine/tracks/start_services.hpp"

#include <mutex>

#include "engine/app/engine.hpp"

namespace velmora {

namespace {
std::mutex g_mu;
StartServices g_services;
}  // namespace

StartServices start_services() {
  std::lock_guard lk(g_mu);
  return g_services;
}

void set_start_services(const StartServices& s) {
  std::lock_guard lk(g_mu);
  g_services = s;
}

Result<void> start_apply_effect_options(Engine& engine, const Track& track, const std::string& preset) {
  auto s = start_services();
  if (!s.apply_effect_options) return err("effect presets are not available in this build");
  return s.apply_effect_options(engine, track, preset);
}

Result<void> start_apply_bus_effects(Engine& engine, const Track& track) {
  auto s = start_services();
  if (s.apply_bus_effects) return s.apply_bus_effects(engine, track);
  auto bus = track.routed_bus();
  if (!bus) return {};
  const bool any = bus->effects.read([](const std::vector<BusEffectTemplate>& v) { return !v.empty(); });
  if (any) return err("bus effect chains are not available in this build");
  return {};
}

Result<void> start_apply_master_effects(Engine& engine, const Track& track) {
  auto s = start_services();
  if (s.apply_master_effects) return s.apply_master_effects(engine, track);
  const bool any = engine.master_effects.read([](const std::vector<BusEffectTemplate>& v) { return !v.empty(); });
  if (any) return err("master effect chains are not available in this build");
  return {};
}

Result<std::vector<float>> start_phase_vocoder(const std::vector<float>& samples, std::uint16_t channels, float speed,
                                               float semitones) {
  auto s = start_services();
  if (!s.phase_vocoder) return err("time_stretch/formant needs the phase vocoder, which is not available in this build");
  return s.phase_vocoder(samples, channels, speed, semitones);
}

}  // namespace velmora
