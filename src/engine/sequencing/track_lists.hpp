#pragma once
// Track lists and layers: "multi" and "plays" start one track per item of a
// JSON list (looping or once), an item with a positive delay later, in a
// task of its own; "layer" starts one track per match of a file pattern,
// named after a base name and the match's position.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "engine/protocol/request_context.hpp"
#include "engine/tracks/play_options.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// One list item read: its name, and either the line that refuses it or the
// start it asks for and its delay in seconds.
struct ListItem {
  std::string name;
  std::optional<std::string> refused;  // the item's reply line
  StartTrackArgs start;
  float delay = 0.0f;  // > 0: started later
};

// Reads the item at `position` of a list; `looping` for "multi".
ListItem read_list_item(const nlohmann::json& item, std::size_t position, bool looping,
                        const std::optional<CommandOrigin>& origin);

// Starts every item in order; the reply holds one line per item.
asio::awaitable<std::string> start_track_list(std::vector<nlohmann::json> items, bool looping,
                                              std::optional<CommandOrigin> origin, TrackContextHandle engine);

// Sleeps `delay` seconds on the runtime's timer, then starts the track; the
// reply goes to the debug log only.
asio::awaitable<void> delayed_start_task(float delay, StartTrackArgs start, TrackContextHandle engine);

// One track "{base}_{position}" per match of the play options' file pattern;
// the options' name is the base name. Layer tracks never loop nor replace.
asio::awaitable<std::string> cmd_layer(PlayOptions play, TrackContextHandle engine);

}  // namespace velmora
