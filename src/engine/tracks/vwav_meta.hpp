#pragma once
#include <string>

namespace velmora {

struct TrackContext;

// The VWAV metadata of a playing track, as pretty JSON.
std::string cmd_vwav_meta(const std::string& name, TrackContext& engine);

}  // namespace velmora
