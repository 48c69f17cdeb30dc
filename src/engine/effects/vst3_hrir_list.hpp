#pragma once
// The VST3 hosting handlers (hosting is compiled out, so they answer with a
// fixed error) and the HRTF profile listing.
#include <optional>
#include <string>

namespace velmora {

struct TrackContext;

inline constexpr const char* kVst3DisabledText = "Error: VST3 hosting disabled; rebuild with feature 'vst3_host'";

// `vst3_get`: the fields are accepted and ignored.
std::string cmd_vst3_get(const std::string& name, const std::optional<std::string>& param, TrackContext& engine);
// `vst3_set` and `vst3_param`: likewise.
std::string cmd_vst3_set(const std::string& name, const std::optional<std::string>& param, std::optional<float> value,
                         TrackContext& engine);
// `vst3_params`: likewise.
std::string cmd_vst3_params(const std::string& name, TrackContext& engine);

// `hrir_list`: one line "{marker} {name} -> {path}" per profile, the marker
// "*" for the active profile and a blank for the others; "No HRTF profiles
// known" when there are none.
std::string cmd_hrir_list(TrackContext& engine);

}  // namespace velmora
