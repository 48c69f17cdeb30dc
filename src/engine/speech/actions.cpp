/*
 * Binds action names to the speech, native speech and media-player commands. Each row function
 * unpacks the fields its command needs from RowArgs, adds what it needs from the context, and
 * returns the command's reply unchanged. The rows are plain functions except the one for spotify,
 * which is a coroutine because its command waits for an external program.
 */
#include "engine/speech/actions.hpp"

#include "engine/speech/native_speech.hpp"
#include "engine/speech/playerctl.hpp"
#include "engine/speech/speech_commands.hpp"

namespace velmora {

namespace {

using Ctx = SpeechActionContext;

std::string row_speak(Ctx& c, RowArgs& a) { return cmd_speak(*c.speech, a.cmd); }
// The name is handed on as an optional, unlike in the rows that replace an absent one, because
// cmd_speech_new makes up a name when none was given.
std::string row_speech_new(Ctx& c, RowArgs& a) {
  return cmd_speech_new(*c.speech, a.cmd.name, a.cmd.voice, a.cmd.rate);
}
std::string row_speech_set(Ctx& c, RowArgs& a) {
  return cmd_speech_set(*c.speech, text_or(a.cmd.name, ""), a.cmd.voice, a.cmd.rate);
}
std::string row_speech_stop(Ctx& c, RowArgs& a) { return cmd_speech_stop(c.speech->speech, text_or(a.cmd.name, "")); }
std::string row_speech_clear(Ctx& c, RowArgs& a) { return cmd_speech_clear(c.speech->speech, text_or(a.cmd.name, "")); }
std::string row_speech_kill(Ctx& c, RowArgs& a) { return cmd_speech_kill(c.speech->speech, text_or(a.cmd.name, "")); }
std::string row_speech_list(Ctx& c, RowArgs&) { return cmd_speech_list(c.speech->speech); }
std::string row_speech_voices(Ctx&, RowArgs&) { return cmd_speech_voices(); }
// An absent volume counts as 1.0, so the action without arguments resets the global volume rather
// than failing.
std::string row_speech_volume(Ctx& c, RowArgs& a) {
  LogSink& log = c.log;
  return cmd_speech_volume(c.global_speech_volume, a.cmd.volume.value_or(1.0f),
                           [&log](std::string_view line) { debug_log(log, line); });
}

std::string row_speak_native(Ctx&, RowArgs& a) { return cmd_speak_native(a.cmd); }
std::string row_speech_native_set(Ctx&, RowArgs& a) {
  return cmd_speech_native_set(text_or(a.cmd.name, ""), a.cmd.voice, a.cmd.rate);
}
std::string row_speech_native_stop(Ctx& c, RowArgs& a) {
  return cmd_speech_native_stop(c.speech->speech, text_or(a.cmd.name, ""));
}
std::string row_speech_native_kill(Ctx& c, RowArgs& a) {
  return cmd_speech_native_kill(c.speech->speech, text_or(a.cmd.name, ""));
}
std::string row_speech_native_list(Ctx& c, RowArgs&) { return cmd_speech_native_list(c.speech->speech); }
std::string row_nvda(Ctx&, RowArgs& a) { return cmd_nvda(a.cmd); }

// The subcommand is the first present of name, param and option.
asio::awaitable<std::string> row_spotify(Ctx& c, RowArgs& a) {
  // Presence decides, not content: a name that is present but empty still hides param and option.
  // With name "play" and param "next" the subcommand is "play".
  const Command& cmd = a.cmd;
  std::string sub = cmd.name ? *cmd.name : cmd.param ? *cmd.param : cmd.option ? *cmd.option : std::string();
  ExternalPrograms programs = c.speech->programs;
  // This copy of the handle sits in the coroutine frame, so the pool passed by reference below
  // outlives the wait.
  SpeechContextHandle keep = c.speech;  // the pool lives with the engine
  std::string reply = co_await cmd_spotify(std::move(programs), keep->pool, std::move(sub), cmd.volume);
  co_return reply;
}

// Several names share a function: speech is speak, speech_native is speak_native, and the speak_
// forms of kill, list and stop are the speech_ ones. A change to such a function therefore shows
// under both names. The rows stand in alphabetical order, and spotify has no kSetsVolume although
// it reads the volume field.
constexpr ActionRow<Ctx> kRows[] = {
    {"nvda", row_nvda},
    {"speak", row_speak, kDefaultRowFlags | kSetsVolume},
    {"speak_kill", row_speech_kill},
    {"speak_list", row_speech_list},
    {"speak_native", row_speak_native},
    {"speak_stop", row_speech_stop},
    {"speech", row_speak, kDefaultRowFlags | kSetsVolume},
    {"speech_clear", row_speech_clear},
    {"speech_kill", row_speech_kill},
    {"speech_list", row_speech_list},
    {"speech_native", row_speak_native},
    {"speech_native_kill", row_speech_native_kill},
    {"speech_native_list", row_speech_native_list},
    {"speech_native_set", row_speech_native_set},
    {"speech_native_stop", row_speech_native_stop},
    {"speech_new", row_speech_new},
    {"speech_set", row_speech_set},
    {"speech_stop", row_speech_stop},
    {"speech_voices", row_speech_voices},
    {"speech_volume", row_speech_volume, kDefaultRowFlags | kSetsVolume},
    {"spotify", row_spotify},
};

}  // namespace

std::span<const ActionRow<SpeechActionContext>> speech_action_rows() { return kRows; }

}  // namespace velmora
