#pragma once
// The transport's musical clock (position in seconds, advancing while it
// runs) and note divisions at its tempo: read by every feature that times
// things musically; the transport actions live in sequencing/.
#include <atomic>
#include <chrono>
#include <optional>
#include <string_view>

#include "base/cell.hpp"

namespace velmora {

// The clock: the tempo, whether it runs, since when, and the position it
// stood at then.
struct TransportState {
  RwCell<float> tempo{120.0f};
  std::atomic<bool> running{false};
  RwCell<std::optional<std::chrono::steady_clock::time_point>> started_at;
  RwCell<float> stored_pos{0.0f};
};

// Current position in seconds.
float transport_position(const TransportState& transport);

// A note division ("1/4", "1/8." dotted, "1/4t" triplet) as seconds at the
// transport's tempo: (60 / max(tempo, 1)) x first / second, x 1.5 dotted, x 2/3
// triplet. None for any other text or a number of magnitude below 1e-6.
std::optional<float> parse_note_division(const TransportState& transport, std::string_view text);
// The same at a given tempo.
std::optional<float> note_division_seconds(float tempo, std::string_view text);

}  // namespace velmora
