#pragma once
// The action rows of modulation, ducking and ties: what each row draws
// from the request before it calls its handler.
#include <string>

#include "engine/protocol/action_row.hpp"
#include "engine/sequencing/actions.hpp"
#include "engine/sequencing/ties.hpp"

namespace velmora {

std::string row_lfo(SequencingActionContext& c, RowArgs& a);
std::string row_lfo_off(SequencingActionContext& c, RowArgs& a);
std::string row_tremolo(SequencingActionContext& c, RowArgs& a);
std::string row_tremolo_off(SequencingActionContext& c, RowArgs& a);
std::string row_repeat_delay(SequencingActionContext& c, RowArgs& a);
std::string row_automation(SequencingActionContext& c, RowArgs& a);
std::string row_automation_off(SequencingActionContext& c, RowArgs& a);
std::string row_duck(SequencingActionContext& c, RowArgs& a);
std::string row_duck_off(SequencingActionContext& c, RowArgs& a);
std::string row_sidechain_send(SequencingActionContext& c, RowArgs& a);
std::string row_tie(SequencingActionContext& c, RowArgs& a);
std::string row_untie(SequencingActionContext& c, RowArgs& a);
std::string row_ties(SequencingActionContext& c, RowArgs& a);
std::string row_tie_default_recover(SequencingActionContext& c, RowArgs& a);

// The tie values of a request, as given.
TieValues tie_values_from_command(const Command& cmd);

}  // namespace velmora
