#pragma once
// The track commands: play, loop and stop, volume, pan, pitch, place, pause,
// the reports, wait and the tempo.
#include <span>

#include "engine/dsp/transport_clock.hpp"
#include "engine/protocol/action_row.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct TrackCommandContext {
  TrackContextHandle tracks;  // keeps the engine alive for starts, stops and waits
  const TransportState& transport;
};

std::span<const ActionRow<TrackCommandContext>> track_command_rows();

}  // namespace velmora
