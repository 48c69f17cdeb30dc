#pragma once
// Speech channels: get-or-create by name, and the worker task that speaks a
// channel's utterances one after another as the track named after it.
//
// The worker waits for whichever comes first, the next message or the next
// 30 ms tick. On a tick while an utterance plays it looks the channel's track
// up: gone, or every sink of it drained, means the utterance has ended and
// the next waiting job starts (interrupting jobs that had to wait first).
#include <chrono>
#include <cstdint>
#include <string>

#include <asio.hpp>

#include "base/cell.hpp"
#include "base/result.hpp"
#include "engine/speech/speech_context.hpp"
#include "engine/speech/speech_types.hpp"

namespace velmora {

inline constexpr std::chrono::milliseconds kSpeechTick{30};

// What a caller gets of a channel: its two cells and a sender.
struct SpeechChannel {
  SharedCell<std::string> voice;
  SharedCell<float> rate;
  SpeechSender sender;
};

// The channel of that name, or a new one with `voice` and `rate` (stored
// unchanged) and its worker. Creation looks again under the registry's write
// lock: when the name appeared meanwhile, the caller gets that channel and
// no second worker starts. "Error: speech engine not initialized" when the
// engine's handle cannot be had.
Result<SpeechChannel> ensure_speech_instance(SpeechContext& ctx, const std::string& name, std::string voice,
                                             float rate);

// The worker's body (started only by ensure_speech_instance). At its end it
// removes the registry entry, but only while that carries `instance_id`.
asio::awaitable<void> speech_worker(std::string name, SpeechReceiver receiver, SpeechContextHandle ctx,
                                    SharedCell<std::string> voice, SharedCell<float> rate, std::uint64_t instance_id);

// The end-of-utterance test: no track of that name, or its sink and every
// extra sink have nothing left to play.
bool speech_track_ended(const RwCell<TrackMap>& tracks, const std::string& name);

}  // namespace velmora
