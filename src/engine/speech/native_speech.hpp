#pragma once
// Native system speech and the NVDA screen reader serve other platforms.
// Here the actions check their arguments and answer with their platform
// errors (the listing with the empty registry); none changes anything.
#include <optional>
#include <string>

#include "engine/protocol/command.hpp"
#include "engine/speech/speech_types.hpp"

namespace velmora {

std::string cmd_speak_native(const Command& cmd);
std::string cmd_speech_native_set(const std::string& name, const std::optional<std::string>& voice,
                                  std::optional<float> rate);
std::string cmd_speech_native_stop(const SpeechState& state, const std::string& name);
std::string cmd_speech_native_kill(const SpeechState& state, const std::string& name);
std::string cmd_speech_native_list(const SpeechState& state);
std::string cmd_nvda(const Command& cmd);

}  // namespace velmora
