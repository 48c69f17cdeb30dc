/*
 * Each action reads or rewrites one TransportState and answers with a line of text. The position
 * is kept as a stored base plus an optional start time: start, stop and set write a new base, then
 * set or clear the start time. The two reports take the position from transport_position and write
 * no field.
 */
#include "engine/sequencing/transport.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "base/float_text.hpp"

namespace velmora {

namespace {

// Keeps the cast within the range of the target type, since an out-of-range float cast is
// undefined. The negated test sends NaN to 0 as well, and 4294967296 is 2^32, the first value too
// large.
std::uint32_t saturate_u32(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

}  // namespace

std::string cmd_transport_start(TransportState& transport) {
  // Read before the writes below, so starting a transport that already runs continues from where
  // it stands.
  const float p = transport_position(transport);
  transport.stored_pos.set(p);
  transport.started_at.set(std::chrono::steady_clock::now());
  transport.running.store(true);
  return "OK: transport started at " + fixed_decimal_text(transport_position(transport), 3) + "s";
}

std::string cmd_transport_stop(TransportState& transport) {
  const float p = transport_position(transport);
  transport.stored_pos.set(p);
  transport.started_at.set(std::nullopt);
  transport.running.store(false);
  return "OK: transport stopped at " + fixed_decimal_text(p, 3) + "s";
}

std::string cmd_transport_set(TransportState& transport, float seconds) {
  const float p = seconds > 0.0f ? seconds : 0.0f;
  transport.stored_pos.set(p);
  // Keeps the pairing that start and stop make: a start time while running, none while stopped.
  if (transport.running.load())
    transport.started_at.set(std::chrono::steady_clock::now());
  else
    transport.started_at.set(std::nullopt);
  return "OK: transport set to " + fixed_decimal_text(p, 3) + "s";
}

std::string cmd_transport_status(TransportState& transport) {
  const bool running = transport.running.load();
  const float pos = transport_position(transport);
  const float tempo = transport.tempo.get();
  return std::string("transport: ") + (running ? "running" : "stopped") + " @ " + fixed_decimal_text(pos, 3) +
         "s (bpm " + fixed_decimal_text(tempo, 2) + ")";
}

std::string cmd_transport_beats(TransportState& transport, std::optional<std::uint32_t> sig_top,
                                std::optional<std::uint32_t> sig_bottom) {
  std::uint32_t top = sig_top.value_or(4);
  if (top == 0) top = 1;
  std::uint32_t bottom = sig_bottom.value_or(4);
  if (bottom == 0) bottom = 1;
  const float seconds = transport_position(transport);
  const float beat_len = 60.0f / std::max(transport.tempo.get(), 1.0f);
  // At 120 bpm a beat lasts 0.5 s, so 5 s are 10 beats; with 4 beats to the bar that is bar
  // floor(2.5) + 1 = 3 and beat 2 + 1 = 3.
  const float beats = seconds / beat_len;
  const float topf = static_cast<float>(top);
  // The additions wrap, as unsigned arithmetic does.
  const std::uint32_t bar = saturate_u32(std::floor(beats / topf)) + 1u;
  const std::uint32_t beat = saturate_u32(std::floor(std::fmod(beats, topf))) + 1u;
  return "transport: " + fixed_decimal_text(seconds, 3) + "s | " + fixed_decimal_text(beats, 3) + " beats | bar " +
         std::to_string(bar) + " beat " + std::to_string(beat) + " (" + std::to_string(top) + " / " +
         std::to_string(bottom) + ")";
}

}  // namespace velmora
