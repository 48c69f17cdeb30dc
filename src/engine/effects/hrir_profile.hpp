#pragma once
// Named HRTF profiles: a profile name paired with an HRIR sphere file. One
// sphere file is active for the whole process at a time; selecting a profile
// installs its file for every binaural renderer prepared afterwards.
#include <optional>
#include <string>

namespace velmora {

struct TrackContext;

// The actions `hrir_profile` and `hrir`. With `file`: registers the file
// under the name ("default" when absent) and selects it; without: selects a
// known profile. The file's content is not read here.
std::string cmd_hrir_profile(const std::optional<std::string>& name, const std::optional<std::string>& file,
                             TrackContext& engine);

}  // namespace velmora
