#pragma once
// A named playing sound, held by the engine's track map.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace velmora {

struct Track {
  std::uint64_t id = 0;
};

using TrackMap = std::map<std::string, std::shared_ptr<Track>>;

}  // namespace velmora
