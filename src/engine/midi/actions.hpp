#pragma once
// The MIDI actions: the SoundFont registry and `midi`.
#include <span>

#include "engine/midi/midi_command.hpp"
#include "engine/protocol/action_row.hpp"

namespace velmora {

using MidiActionContext = MidiCommandContext;

std::span<const ActionRow<MidiActionContext>> midi_action_rows();

}  // namespace velmora
