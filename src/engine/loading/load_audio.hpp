#pragma once
// Asynchronous audio loads: wait for one of the engine's load slots (a fair
// semaphore; a priority load takes a free slot without queueing but never
// overtakes a waiting load), run the blocking load on the blocking pool
// under the load time-out, keep the load counters and the last 64 load
// times. A load that times out gives its slot back at once while its
// blocking work runs on to its end (its decode still lands in the cache).
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/loading/load_path.hpp"
#include "engine/loading/loading_state.hpp"
#include "engine/protocol/load_options.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

inline constexpr const char* kLoadTimedOut = "Audio load timed out";

// For command handlers: the time-out and priority of the command's
// LoadOptions, the yt-dlp settings of the engine with the request's
// overrides. pin makes a decoded clip's cache entry pinned.
asio::awaitable<Result<SharedAudio>> load_audio(LoadContextHandle engine, std::string source, LoadOptions options,
                                                const RequestContext& ctx, bool pin = false);

// The engine's default time-out, no priority (warm-up, analysis, ...).
LoadOptions default_load_options(const LoadContext& engine);

// For work outside a command (a track's repeat, the rapid scheduler): the
// settings, time-out and priority its track captured at its start.
asio::awaitable<Result<SharedAudio>> load_audio_for_track(LoadContextHandle engine, std::string source,
                                                          YtdlpSettings settings, std::chrono::nanoseconds timeout,
                                                          bool priority);

// The common body: slot, blocking load, time-out, counters, history.
asio::awaitable<Result<SharedAudio>> run_load_with_timeout(LoadContextHandle engine, LoadRequest request,
                                                           std::chrono::nanoseconds timeout, bool priority);

// Blocking work that run_load_with_timeout times: tests replace the load
// body to see slots and time-outs with a controlled duration.
using BlockingLoadFn = Result<SharedAudio> (*)(const LoadRequest&);
asio::awaitable<Result<SharedAudio>> run_load_with_timeout_using(LoadContextHandle engine, LoadRequest request,
                                                                 std::chrono::nanoseconds timeout, bool priority,
                                                                 BlockingLoadFn body);

}  // namespace velmora
