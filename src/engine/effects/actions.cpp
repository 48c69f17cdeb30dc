#include "engine/effects/actions.hpp"

#include "engine/effects/hrir_profile.hpp"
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

constexpr ActionRow<Ctx> kRows[] = {
    {"hrir", row_hrir_profile},
    {"hrir_profile", row_hrir_profile},
    {"hrir_list", row_hrir_list},
    {"vst3_get", row_vst3_get},
    {"vst3_param", row_vst3_set},
    {"vst3_set", row_vst3_set},
    {"vst3_params", row_vst3_params},
};

}  // namespace

std::span<const ActionRow<EffectsActionContext>> effects_action_rows() { return kRows; }

}  // namespace velmora
