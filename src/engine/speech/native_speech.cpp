/*
 * Answers the native speech and screen reader actions with argument errors first and the platform
 * error last. Stop and kill share one lookup that reads the native registry, the listing tests the
 * same registry for emptiness, and the remaining actions look at their arguments alone.
 */
#include "engine/speech/native_speech.hpp"

#include "base/text.hpp"

namespace velmora {

namespace {

// A text that is present but empty still wins over file, so such a request is refused as having no
// text.
std::string request_text(const Command& cmd) { return cmd.text ? *cmd.text : cmd.file ? *cmd.file : std::string(); }

bool native_known(const SpeechState& state, const std::string& name) {
  return state.native_speech.read([&](const auto& m) { return m.count(name) != 0; });
}

// The order of the tests sets which error a caller sees: missing name, then unknown name, then
// platform. Each path returns an error, so stop and kill can pass the result on directly.
std::string native_lookup_reply(const SpeechState& state, const std::string& name) {
  if (name.empty()) return "Error: speech name is required";
  if (!native_known(state, name)) return "Error: native speech instance '" + name + "' not found";
  return "Error: native speech is only supported on macOS/Windows";  // never filled on this platform
}

}  // namespace

std::string cmd_speak_native(const Command& cmd) {
  if (trim_unicode_ws(request_text(cmd)).empty()) return "Error: text is required for speak_native";
  return "Error: native speech is only supported on macOS/Windows";
}

// Needs no registry entry for the name, and leaves voice and rate unread.
std::string cmd_speech_native_set(const std::string& name, const std::optional<std::string>&, std::optional<float>) {
  if (name.empty()) return "Error: speech name is required";
  return "Error: native speech is only supported on macOS/Windows";
}

std::string cmd_speech_native_stop(const SpeechState& state, const std::string& name) {
  return native_lookup_reply(state, name);
}

std::string cmd_speech_native_kill(const SpeechState& state, const std::string& name) {
  return native_lookup_reply(state, name);
}

std::string cmd_speech_native_list(const SpeechState& state) {
  const bool empty = state.native_speech.read([](const auto& m) { return m.empty(); });
  return empty ? "No native speech instances" : "Error: native speech is only supported on macOS/Windows";
}

std::string cmd_nvda(const Command& cmd) {
  if (trim_unicode_ws(request_text(cmd)).empty()) return "Error: nvda requires <text>";
  return "Error: NVDA speech is only supported on Windows";
}

}  // namespace velmora
