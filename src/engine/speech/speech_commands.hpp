#pragma once
// The speech actions: queueing text on a named channel, creating,
// configuring, stopping, clearing, killing and listing channels, the voice
// list and the global speech volume. The handlers only send messages to a
// channel's worker, so every reply comes before anything is heard.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.hpp"
#include "engine/protocol/command.hpp"
#include "engine/speech/speech_context.hpp"
#include "engine/speech/speech_types.hpp"

namespace velmora {

inline constexpr const char* kDefaultSpeechChannel = "speech";
inline constexpr const char* kDefaultSpeechVoice = "Samantha";
inline constexpr float kDefaultSpeechRate = 200.0f;

// The utterance a `speak` request asks for (text from `text`, else `file`).
SpeechJob speech_job_from_command(const Command& cmd);

std::string cmd_speak(SpeechContext& ctx, const Command& cmd);
std::string cmd_speech_new(SpeechContext& ctx, const std::optional<std::string>& name,
                           const std::optional<std::string>& voice, std::optional<float> rate);
std::string cmd_speech_set(SpeechContext& ctx, const std::string& name, const std::optional<std::string>& voice,
                           std::optional<float> rate);
std::string cmd_speech_stop(SpeechState& state, const std::string& name);
std::string cmd_speech_clear(SpeechState& state, const std::string& name);
std::string cmd_speech_kill(SpeechState& state, const std::string& name);
std::string cmd_speech_list(const SpeechState& state);
std::string cmd_speech_voices();
// Stores the volume unchanged (no clamp) in the global speech volume, which
// scales utterances started afterwards.
std::string cmd_speech_volume(RwCell<float>& global_speech_volume, float volume,
                              const std::function<void(std::string_view)>& debug_log);

}  // namespace velmora
