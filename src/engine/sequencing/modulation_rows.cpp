/*
 * Turns sequencing requests into handler calls. Each row takes the fields its handler needs from
 * the request, fills in defaults for some that are absent, and returns the handler's reply as its
 * own. The rows keep no state: tracks and transport come from the context. An LFO request is
 * resolved first and can be refused before its handler runs.
 */
#include "engine/sequencing/modulation_rows.hpp"

#include "engine/sequencing/automation.hpp"
#include "engine/sequencing/ducking.hpp"
#include "engine/sequencing/lfo_tremolo.hpp"
#include "engine/sequencing/ties.hpp"

namespace velmora {

std::string row_lfo(SequencingActionContext& c, RowArgs& a) {
  auto lfo = resolve_lfo_request(a.cmd, c.transport);
  // The error is already a whole reply, so it goes back unchanged and no track is touched.
  if (!lfo) return lfo.error();
  return cmd_lfo(text_or(a.cmd.name, ""), text_or(a.cmd.param, ""), lfo.value(), *c.tracks, c.transport);
}
std::string row_lfo_off(SequencingActionContext& c, RowArgs& a) {
  // The parameter stays optional here, unlike in row_lfo, so the handler can tell an absent one
  // from an empty text.
  return cmd_lfo_off(text_or(a.cmd.name, ""), a.cmd.param, *c.tracks);
}
std::string row_tremolo(SequencingActionContext& c, RowArgs& a) {
  // Defaults replace only absent fields. An explicit speed of 0 is passed on as 0, and the handler
  // raises it to 0.01 Hz.
  return cmd_tremolo(text_or(a.cmd.name, ""), a.cmd.depth.value_or(0.5f), a.cmd.speed.value_or(5.0f), *c.tracks);
}
std::string row_tremolo_off(SequencingActionContext& c, RowArgs& a) {
  return cmd_tremolo_off(text_or(a.cmd.name, ""), *c.tracks);
}
std::string row_repeat_delay(SequencingActionContext& c, RowArgs& a) {
  return cmd_repeat_delay(text_or(a.cmd.name, ""), a.cmd.repeat_delay.value_or(0.5f), *c.tracks);
}
std::string row_automation(SequencingActionContext& c, RowArgs& a) {
  return cmd_automation(text_or(a.cmd.name, ""), a.cmd.param, a.cmd.automation_file, a.cmd.automation_preset, *c.tracks,
                        a.cmd.automation_loop.value_or(false));
}
std::string row_automation_off(SequencingActionContext& c, RowArgs& a) {
  return cmd_automation_off(text_or(a.cmd.name, ""), a.cmd.param, *c.tracks);
}
std::string row_duck(SequencingActionContext& c, RowArgs& a) {
  // Each field falls back on its own: a request giving only a ratio of 4 keeps threshold 0.1,
  // attack 25 ms, release 150 ms and maximum reduction 0.25.
  DuckRequest r;
  r.bus = text_or(a.cmd.sidechain_bus, "");
  r.threshold = a.cmd.sidechain_threshold.value_or(0.1f);
  r.ratio = a.cmd.sidechain_ratio.value_or(2.0f);
  r.attack_ms = a.cmd.sidechain_attack.value_or(25.0f);
  r.release_ms = a.cmd.sidechain_release.value_or(150.0f);
  r.max_reduction = a.cmd.sidechain_max_reduction.value_or(0.25f);
  return cmd_duck(text_or(a.cmd.name, ""), r, *c.tracks);
}
std::string row_duck_off(SequencingActionContext& c, RowArgs& a) {
  return cmd_duck_off(text_or(a.cmd.name, ""), *c.tracks);
}
std::string row_sidechain_send(SequencingActionContext& c, RowArgs& a) {
  return cmd_sidechain_send(text_or(a.cmd.name, ""), text_or(a.cmd.sidechain_bus, ""), *c.tracks);
}

// Fills in no defaults, so what the request leaves out is still absent for cmd_tie. A field added
// to TieValues must be copied here too, or row_tie drops it.
TieValues tie_values_from_command(const Command& cmd) {
  TieValues v;
  v.min_db = cmd.min_db;
  v.rearm_db = cmd.rearm_db;
  v.hold_ms = cmd.hold_ms;
  v.tie_fade_ms = cmd.tie_fade_ms;
  v.target_gain = cmd.target_gain;
  v.linger_ms = cmd.linger_ms;
  v.recover = cmd.recover;
  v.recover_curve = cmd.recover_curve;
  v.parent_logic = cmd.parent_logic;
  v.parents = cmd.parents;
  v.retie_on_recover = cmd.retie_on_recover;
  v.cascade = cmd.cascade;
  v.stop_on_mute = cmd.stop_on_mute;
  v.gate_scheduler_only = cmd.gate_scheduler_only;
  return v;
}

std::string row_tie(SequencingActionContext& c, RowArgs& a) {
  return cmd_tie(text_or(a.cmd.name, ""), text_or(a.cmd.to, ""), tie_values_from_command(a.cmd), *c.tracks);
}
std::string row_untie(SequencingActionContext& c, RowArgs& a) { return cmd_untie(text_or(a.cmd.name, ""), *c.tracks); }
std::string row_ties(SequencingActionContext& c, RowArgs&) { return cmd_ties(*c.tracks); }
std::string row_tie_default_recover(SequencingActionContext& c, RowArgs& a) {
  // A request without a recover text sets the default to "none".
  return cmd_tie_default_recover(text_or(a.cmd.recover, "none"), *c.tracks);
}

}  // namespace velmora
