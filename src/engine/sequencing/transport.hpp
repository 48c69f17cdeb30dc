#pragma once
// The transport actions: start, stop, set and report the musical clock of
// dsp/transport_clock.hpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/dsp/transport_clock.hpp"

namespace velmora {

std::string cmd_transport_start(TransportState& transport);
std::string cmd_transport_stop(TransportState& transport);
// Moves the position to `seconds` (0 for negative or NaN), keeping the state.
std::string cmd_transport_set(TransportState& transport, float seconds);
std::string cmd_transport_status(TransportState& transport);
// Where the position stands in bars and beats of `sig_top` beats (4 when
// absent, 1 when 0); `sig_bottom` is only shown.
std::string cmd_transport_beats(TransportState& transport, std::optional<std::uint32_t> sig_top,
                                std::optional<std::uint32_t> sig_bottom);

}  // namespace velmora
