#pragma once
#include <string>

#include "base/cells.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

// One line of the track list:
// "{name}: file={} vol={:.2} pan={:.2} loop={}" then the time left, the
// auto-repeat and paused marks, the VWAV tag and the metadata items.
std::string track_status_line(const std::string& name, const Track& track, Instant now);
std::string track_status_line(const std::string& name, const Track& track);

// The last component of a path text, as shown in the list (the whole text
// when it has no plain last component).
std::string display_file_name(const std::string& file);

}  // namespace velmora
