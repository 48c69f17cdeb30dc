#include "engine/effects/vst3_hrir_list.hpp"

#include "base/text.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

std::string cmd_vst3_get(const std::string&, const std::optional<std::string>&, TrackContext&) {
  return kVst3DisabledText;
}

std::string cmd_vst3_set(const std::string&, const std::optional<std::string>&, std::optional<float>, TrackContext&) {
  return kVst3DisabledText;
}

std::string cmd_vst3_params(const std::string&, TrackContext&) { return kVst3DisabledText; }

std::string cmd_hrir_list(TrackContext& engine) {
  // The register's read lock is held while the lines are built; the active
  // name's lock is taken inside it, briefly (register first, then name).
  return engine.tracks.hrtf_profile_map.read([&](const std::map<std::string, std::string>& profiles) {
    if (profiles.empty()) return std::string("No HRTF profiles known");
    const std::string active = engine.tracks.current_hrtf_profile.get();
    std::string out;
    for (const auto& [name, path] : profiles) {
      if (!out.empty()) out += '\n';
      out += name == active ? "*" : " ";
      out += ' ';
      out += name;
      out += " -> ";
      out += utf8_lossy(path);
    }
    return out;
  });
}

}  // namespace velmora
