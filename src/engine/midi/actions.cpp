#include "engine/midi/actions.hpp"

#include "engine/midi/soundfont_registry.hpp"

namespace velmora {

namespace {

using Ctx = MidiActionContext;

// The registry calls answer at once; only resolution touches the file system.
std::string row_load_soundfont(Ctx& c, RowArgs& a) {
  return cmd_load_soundfont(c.midi.soundfont_registry, text_or(a.cmd.file, ""));
}
std::string row_list_soundfonts(Ctx& c, RowArgs&) { return cmd_list_soundfonts(c.midi.soundfont_registry); }
std::string row_unload_soundfont(Ctx& c, RowArgs& a) {
  return cmd_unload_soundfont(c.midi.soundfont_registry, text_or(a.cmd.file, ""));
}

// The render runs on the blocking pool inside the command.
asio::awaitable<std::string> row_midi(Ctx& c, RowArgs& a) {
  MidiCommandContext ctx = c;
  MidiRequest req = midi_request_from_command(a.cmd);
  std::string reply = co_await cmd_midi(ctx, std::move(req));
  co_return reply;
}

constexpr ActionRow<Ctx> kRows[] = {
    {"load_soundfont", row_load_soundfont},     {"soundfont_load", row_load_soundfont},
    {"list_soundfonts", row_list_soundfonts},   {"soundfonts", row_list_soundfonts},
    {"unload_soundfont", row_unload_soundfont}, {"midi", row_midi, kDefaultRowFlags | kSetsVolume},
};

}  // namespace

std::span<const ActionRow<MidiActionContext>> midi_action_rows() { return kRows; }

}  // namespace velmora
