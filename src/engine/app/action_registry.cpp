/*
 * Maps each action name to the one table row that runs it. Every feature's table is paired with a
 * function that builds that feature's context from the engine; add_table erases the row's type and
 * hands the result to add, which puts it in the slot at the name's index in the action name list.
 * A slot counts as taken once its run pointer is set, and lookup, listing and the duplicate check
 * all rest on that. The engine's registry is filled once, on first use, and only read after that.
 */
#include "engine/app/action_registry.hpp"

#include <cstdlib>
#include <iostream>

#include "engine/app/actions.hpp"
#include "engine/buses/actions.hpp"
#include "engine/capture/actions.hpp"
#include "engine/effects/actions.hpp"
#include "engine/loading/actions.hpp"
#include "engine/midi/actions.hpp"
#include "engine/scenes/actions.hpp"
#include "engine/sequencing/actions.hpp"
#include "engine/speech/actions.hpp"
#include "engine/track_commands/actions.hpp"
#include "engine/tracks/actions.hpp"

namespace velmora {

// A refused action leaves the slots as they were, but add_table stops at its first fault, so rows
// it added before that one stay registered.
Result<void> ActionRegistry::add(const RegisteredAction& action) {
  const auto index = action_name_index(action.name);
  if (!index) return err("action '" + std::string(action.name) + "' is not on the list of action names");
  if (!action.handler) return err("action '" + std::string(action.name) + "' has no handler");
  RegisteredAction& slot = slots_[*index];
  if (slot.run) return err("action '" + std::string(action.name) + "' is registered twice");
  slot = action;
  // The stored name views the list's own entry instead of the text the row supplied.
  slot.name = kActionNameList[*index];
  return {};
}

const RegisteredAction* ActionRegistry::find(std::string_view name) const {
  const auto index = action_name_index(name);
  if (!index) return nullptr;
  const RegisteredAction& slot = slots_[*index];
  return slot.run ? &slot : nullptr;
}

std::vector<std::string_view> ActionRegistry::names() const {
  std::vector<std::string_view> out;
  for (const RegisteredAction& slot : slots_)
    if (slot.run) out.push_back(slot.name);
  return out;
}

namespace {

// Each feature's context, drawn from the engine.
AppActionContext app_context(const EngineHandle& e) { return {e->log, e->loading.vwav_debug}; }
LoadingActionContext loading_context(const EngineHandle& e) { return {e}; }
TracksActionContext tracks_context(const EngineHandle& e) { return {*e}; }
TrackCommandContext track_command_context(const EngineHandle& e) { return {e, e->transport}; }
SequencingActionContext sequencing_context(const EngineHandle& e) { return {e->transport, e, e->rapid}; }
EffectsActionContext effects_context(const EngineHandle& e) { return {*e, e}; }
BusesActionContext buses_context(const EngineHandle& e) { return {e}; }
CaptureActionContext capture_context(const EngineHandle& e) { return {*e, e, e->capture}; }
SpeechActionContext speech_context(const EngineHandle& e) {
  return {make_speech_context(e, e->speech, upgrade_engine_handle(*e) != nullptr), e->tracks.global_speech_volume,
          e->log};
}
MidiActionContext midi_context(const EngineHandle& e) { return {e->midi, e}; }
ScenesActionContext scenes_context(const EngineHandle& e) { return {e, e->scenes}; }

}  // namespace

Result<ActionRegistry> build_engine_actions() {
  ActionRegistry r;
  // The braces are evaluated in full, left to right, before the loop body first runs. All tables
  // are therefore added even when an early one fails, and the error returned is that of the first
  // faulty table in this order; r is then dropped.
  for (Result<void> added : {
           r.add_table(app_action_rows(), app_context),
           r.add_table(loading_action_rows(), loading_context),
           r.add_table(tracks_action_rows(), tracks_context),
           r.add_table(track_command_rows(), track_command_context),
           r.add_table(sequencing_action_rows(), sequencing_context),
           r.add_table(effects_action_rows(), effects_context),
           r.add_table(buses_action_rows(), buses_context),
           r.add_table(capture_action_rows(), capture_context),
           r.add_table(speech_action_rows(), speech_context),
           r.add_table(midi_action_rows(), midi_context),
           r.add_table(scenes_action_rows(), scenes_context),
       }) {
    if (!added) return err(added.error());
  }
  return r;
}

namespace {

ActionRegistry engine_actions_or_stop() {
  auto built = build_engine_actions();
  if (built) return std::move(built.value());
  // A fault in a table, never in input: the registry test finds it first.
  std::cerr << "velmora_engine: " << built.error() << std::endl;
  std::abort();
}

}  // namespace

const ActionRegistry& engine_actions() {
  // A local static is initialized once even when several threads arrive together: the others wait
  // until the registry is complete.
  static const ActionRegistry registry = engine_actions_or_stop();
  return registry;
}

}  // namespace velmora
