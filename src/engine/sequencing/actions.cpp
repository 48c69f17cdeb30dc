#include "engine/sequencing/actions.hpp"

namespace velmora {

namespace {

using Ctx = SequencingActionContext;

std::string row_transport_start(Ctx& c, RowArgs&) { return cmd_transport_start(c.transport); }
std::string row_transport_stop(Ctx& c, RowArgs&) { return cmd_transport_stop(c.transport); }
std::string row_transport_set(Ctx& c, RowArgs& a) {
  const float seconds = a.cmd.transport_pos ? *a.cmd.transport_pos : a.cmd.duration.value_or(0.0f);
  return cmd_transport_set(c.transport, seconds);
}
std::string row_transport_status(Ctx& c, RowArgs&) { return cmd_transport_status(c.transport); }
std::string row_transport_beats(Ctx& c, RowArgs& a) {
  return cmd_transport_beats(c.transport, a.cmd.sig_top, a.cmd.sig_bottom);
}

constexpr ActionRow<Ctx> kRows[] = {
    {"transport_start", row_transport_start},
    {"transport_stop", row_transport_stop},
    {"transport_set", row_transport_set},
    {"transport_status", row_transport_status},
    {"transport_beats", row_transport_beats},
};

}  // namespace

std::span<const ActionRow<SequencingActionContext>> sequencing_action_rows() { return kRows; }

}  // namespace velmora
