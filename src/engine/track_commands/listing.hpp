#pragma once
// Reports on the engine (list, meters, status), pacing a client (wait) and
// the tempo.
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/dsp/transport_clock.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// One status line per track, joined by line feeds; "No tracks" when none.
std::string cmd_list(TrackContext& engine);

// "{track}: peak={:.3}" per track, then "---- buses ----" and
// "bus {}: peak={:.3}" per routed bus (the largest peak x bus gain of its
// tracks); each bus reading is appended to the engine's peak history, which
// keeps the newest 256.
std::string cmd_meters(TrackContext& engine, const TransportState& transport);

// One line of load, cache and track counters.
std::string cmd_status(TrackContext& engine);

// The longest wait the engine accepts, in seconds: one day.
inline constexpr float kMaxWaitSeconds = 86400.0f;

// Sleeps `wait` seconds (when above 0), then, for a named track (always with
// `track_duration`, else only when no time was given), until the track would
// end. Sleeps on an asio timer of the calling coroutine's executor; never
// blocks a thread. A wait time that is not finite or above a day is refused.
asio::awaitable<std::string> cmd_wait(std::optional<std::string> name, std::optional<float> wait, bool track_duration,
                                      TrackContextHandle engine);

// Sets the tempo, clamped to 20..300 bpm (NaN gives 20).
std::string cmd_tempo(float tempo, TrackContext& engine);

}  // namespace velmora
