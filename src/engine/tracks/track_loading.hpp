#pragma once
// How a track start and a repeat find and load their sound, over the audio
// loading services: file resolution and timed loads under the load slots.
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/protocol/request_context.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Every source a repeat pattern names now (no debug lines).
std::vector<std::string> expand_track_file(const TrackContext& engine, const std::string& text);

// One match of the file text, drawn uniformly; none when nothing matches;
// the error reply of a pattern that matches too much.
Result<std::optional<std::string>> resolve_track_file(const TrackContext& engine, const std::string& text);

// The start's load: the request's time-out, priority and yt-dlp overrides.
// The clip is the decode cache's buffer, shared, never copied.
asio::awaitable<Result<SharedAudio>> load_track_audio(TrackContextHandle engine, std::string source,
                                                      std::chrono::nanoseconds timeout, bool priority,
                                                      YtdlpOverrides overrides);

// A repeat's load: the settings its track captured at its start. The clip
// is the decode cache's buffer, shared; a repeat that reshapes it makes its
// own charged copy.
asio::awaitable<Result<SharedAudio>> load_repeat_audio(TrackContextHandle engine, std::string source,
                                                        YtdlpSettings settings, std::chrono::nanoseconds timeout,
                                                        bool priority);

// The random source for picks and draws of tracks.
std::mt19937_64& track_random();

}  // namespace velmora
