/*
 * Registers or selects a profile by name, and in both cases installs its path process-wide before
 * recording the name as current. Every check comes before the first change, so an error leaves the
 * active profile as it was.
 */
#include "engine/effects/hrir_profile.hpp"

#include <filesystem>

#include "engine/tracks/hrtf_state.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

std::string cmd_hrir_profile(const std::optional<std::string>& name_opt, const std::optional<std::string>& file,
                             TrackContext& engine) {
  const std::string name = name_opt.value_or("default");
  if (file) {
    // With an error code the check does not throw; a failed lookup is reported as not found.
    std::error_code ec;
    if (!std::filesystem::exists(*file, ec)) return "Error: HRTF file '" + *file + "' not found";
    set_hrtf_sphere_path(*file);
    engine.tracks.hrtf_profile_map.write([&](auto& m) { m[name] = *file; });
    engine.tracks.current_hrtf_profile.set(name);
    return "OK: HRTF profile '" + name + "' set to '" + *file + "'";
  }
  // The path is copied out, so nothing refers into the map once the read ends.
  const std::optional<std::string> path =
      engine.tracks.hrtf_profile_map.read([&](const auto& m) -> std::optional<std::string> {
        auto it = m.find(name);
        if (it == m.end()) return std::nullopt;
        return it->second;
      });
  if (!path) return "Error: HRTF profile '" + name + "' not found";
  set_hrtf_sphere_path(*path);
  engine.tracks.current_hrtf_profile.set(name);
  return "OK: HRTF profile '" + name + "' activated (" + *path + ")";
}

}  // namespace velmora
