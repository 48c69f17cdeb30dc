#pragma once
// The commands that fill, list and empty the engine's occlusion zone list.
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/buses/zone_file.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The file is read on the blocking pool; the list is published whole.
asio::awaitable<std::string> cmd_occlusion_zone(std::optional<std::string> name, std::optional<std::string> file,
                                                TrackContextHandle engine);
std::string cmd_occlusion_list(TrackContext& engine);
std::string cmd_occlusion_clear(TrackContext& engine);

}  // namespace velmora
