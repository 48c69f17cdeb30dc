#pragma once
// What speech and the media-player control use of the engine around them:
// the speech state, the track map (to stop an utterance and to notice its
// end), the runtime, and two services from the floors above, installed by
// the engine: starting a clip as a track, and building a track effect.
//
// The context is held through a shared handle that keeps the engine alive
// (app/ builds it as an aliasing pointer into the engine); a channel's worker
// holds one for as long as it runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "base/blocking_pool.hpp"
#include "base/cell.hpp"
#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/protocol/command.hpp"
#include "engine/speech/speech_types.hpp"
#include "engine/tracks/generated_track.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The external programs and how long each run may take.
struct ExternalPrograms {
  std::string say = "say";
  std::string playerctl = "playerctl";
  std::chrono::milliseconds say_timeout{std::chrono::seconds(60)};
  std::chrono::milliseconds playerctl_timeout{std::chrono::seconds(10)};
};

// Starts a clip as a track; the reply of the track starter.
using StartSpeechTrack = std::function<asio::awaitable<std::string>(GeneratedTrackArgs args)>;
// Builds one effect of `kind` for a track's own chain from the request's
// fields, at the clip's rate; an error text when it cannot.
using CreateTrackEffect = std::function<asio::awaitable<Result<std::unique_ptr<BusEffect>>>(
    std::string kind, Command cmd, std::uint32_t sample_rate)>;

struct SpeechContext {
  SpeechContext(SpeechState& speech, RwCell<TrackMap>& tracks, asio::any_io_executor executor, BlockingPool& pool)
      : speech(speech), tracks(tracks), executor(std::move(executor)), pool(pool) {}

  SpeechState& speech;
  RwCell<TrackMap>& tracks;
  asio::any_io_executor executor;  // where channel workers run
  BlockingPool& pool;
  StartSpeechTrack start_track;
  CreateTrackEffect create_effect;  // empty while this build has no effect processors
  // One line of a background failure (a channel's worker); standard error
  // unless set.
  std::function<void(std::string_view line)> report;
  ExternalPrograms programs;
  // What synthesized clips are charged to; none: nothing is charged.
  std::optional<MemoryBudget> memory;
  // The context's own handle, for the workers it starts; empty (or expired)
  // while the engine is not up.
  std::weak_ptr<SpeechContext> self;
};

using SpeechContextHandle = std::shared_ptr<SpeechContext>;

// The context of a running engine: its speech state, its track map, workers
// on the runtime's loops, synthesis on its blocking pool, utterances started
// through the track starter and effects through the effect factory (both
// hold the track context's handle, which keeps the engine alive for as long
// as a worker holds this context). Without `engine_up` (the engine's own
// handle is not set) nothing can be created.
SpeechContextHandle make_speech_context(TrackContextHandle tracks, SpeechState& speech, bool engine_up);

// Writes one background failure line.
void report_speech_line(const SpeechContext& ctx, std::string_view line);

}  // namespace velmora
