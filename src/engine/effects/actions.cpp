/*
 * Maps the effect, HRIR and VST3 action names to thin adapters that pick the fields a command
 * needs out of the request and call it. Callers get the table through effects_action_rows(). The
 * effect rows are coroutines, while the others return their answer directly.
 */
#include "engine/effects/actions.hpp"

#include <utility>

#include "engine/effects/hrir_profile.hpp"
#include "engine/effects/track_effects.hpp"
#include "engine/effects/vst3_hrir_list.hpp"

namespace velmora {

namespace {

using Ctx = EffectsActionContext;

std::string row_hrir_profile(Ctx& c, RowArgs& a) { return cmd_hrir_profile(a.cmd.name, a.cmd.file, c.tracks); }
std::string row_hrir_list(Ctx& c, RowArgs&) { return cmd_hrir_list(c.tracks); }
std::string row_vst3_get(Ctx& c, RowArgs& a) {
  return cmd_vst3_get(text_or(a.cmd.name, ""), a.cmd.vst3_param, c.tracks);
}
std::string row_vst3_set(Ctx& c, RowArgs& a) {
  return cmd_vst3_set(text_or(a.cmd.name, ""), a.cmd.vst3_param, a.cmd.vst3_value, c.tracks);
}
std::string row_vst3_params(Ctx& c, RowArgs& a) { return cmd_vst3_params(text_or(a.cmd.name, ""), c.tracks); }

asio::awaitable<std::string> row_effect(Ctx& c, RowArgs& a) {
  // The body starts only when the awaitable is awaited, so c and a must still exist then. From
  // here on the command works on its own copies, and the engine handle keeps the context alive
  // while the effect is built.
  Command command = a.cmd;
  std::string name = text_or(a.cmd.name, "");
  std::string kind = text_or(a.cmd.effect, "");
  TrackContextHandle engine = c.engine;
  co_return co_await cmd_effect(std::move(command), std::move(name), std::move(kind), std::move(engine));
}
asio::awaitable<std::string> row_effect_off(Ctx& c, RowArgs& a) {
  std::string name = text_or(a.cmd.name, "");
  TrackContextHandle engine = c.engine;
  co_return co_await cmd_effect_off(std::move(name), std::move(engine));
}

// Some names share a row: "effect_remove" acts as "effect_off", and "vst3_param" sets a value
// rather than reading one.
constexpr ActionRow<Ctx> kRows[] = {
    {"effect", row_effect},           {"effect_off", row_effect_off},     {"effect_remove", row_effect_off},
    {"hrir", row_hrir_profile},       {"hrir_profile", row_hrir_profile}, {"hrir_list", row_hrir_list},
    {"vst3_get", row_vst3_get},       {"vst3_param", row_vst3_set},       {"vst3_set", row_vst3_set},
    {"vst3_params", row_vst3_params},
};

}  // namespace

std::span<const ActionRow<EffectsActionContext>> effects_action_rows() { return kRows; }

}  // namespace velmora
