#pragma once
// The speech actions: speech channels, native speech and the screen reader,
// and the media-player control.
#include <span>

#include "base/cell.hpp"
#include "base/log_sink.hpp"
#include "engine/protocol/action_row.hpp"
#include "engine/speech/speech_context.hpp"

namespace velmora {

struct SpeechActionContext {
  SpeechContextHandle speech;  // holds the engine for the workers it starts
  RwCell<float>& global_speech_volume;
  LogSink& log;
};

std::span<const ActionRow<SpeechActionContext>> speech_action_rows();

}  // namespace velmora
