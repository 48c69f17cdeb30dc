/*
 * Tests each required function pointer of a hooks record for null and collects the field names. A
 * null binaural or tie_gate goes unreported, and a new required hook needs its own line here.
 */
#include "engine/tracks/engine_hooks.hpp"

namespace velmora {

std::vector<std::string> missing_engine_hooks(const EngineHooks& h) {
  std::vector<std::string> missing;
  if (!h.apply_effect_options) missing.push_back("apply_effect_options");
  if (!h.apply_bus_effects) missing.push_back("apply_bus_effects");
  if (!h.apply_master_effects) missing.push_back("apply_master_effects");
  if (!h.reverb) missing.push_back("reverb");
  if (!h.soft_clipper) missing.push_back("soft_clipper");
  if (!h.run_command) missing.push_back("run_command");
  return missing;
}

}  // namespace velmora
