/*
 * Connects action words of a request to the scene, object, script and preset commands. A row
 * function picks the fields its command needs, fills in defaults for absent ones and passes on the
 * shared scenes and engine from the context. Some rows return their reply text directly, others an
 * awaitable that yields it. The table at the end is what the caller sees.
 */
#include "engine/scenes/actions.hpp"

#include "engine/scenes/objects.hpp"
#include "engine/scenes/presets.hpp"
#include "engine/scenes/scene_commands.hpp"

namespace velmora {

namespace {

using Ctx = ScenesActionContext;

// Finding and reading the scene file is blocking work: the row runs on the pool.
std::string row_scene_start(Ctx& c, RowArgs& a) {
  // An absent name becomes empty text, while `file` is passed on as it is, so the command can
  // still tell an absent file from an empty one.
  return cmd_scene_start(text_or(a.cmd.name, ""), a.cmd.file, c.scenes, c.engine);
}
std::string row_scene_stop(Ctx& c, RowArgs& a) { return cmd_scene_stop(a.cmd.name, c.scenes); }
std::string row_scene_list(Ctx& c, RowArgs&) { return cmd_scene_list(c.scenes); }
asio::awaitable<std::string> row_scene_reload(Ctx& c, RowArgs& a) {
  // Not a coroutine itself: the arguments are evaluated during this call and the command's
  // awaitable is returned for the caller to await.
  return cmd_scene_reload(text_or(a.cmd.name, ""), a.cmd.file, c.scenes, c.engine, a.request);
}
std::string row_load_object(Ctx& c, RowArgs& a) {
  return cmd_load_object(text_or(a.cmd.name, ""), text_or(a.cmd.file, ""), c.scenes);
}
asio::awaitable<std::string> row_object(Ctx& c, RowArgs& a) {
  // `param` counts only when `option` is absent; an `option` that is present but empty still wins.
  std::optional<std::string> option = a.cmd.option ? a.cmd.option : a.cmd.param;
  return cmd_object(text_or(a.cmd.name, ""), text_or(a.cmd.file, ""), std::move(option), c.scenes, c.engine, a.request);
}
asio::awaitable<std::string> row_stop_object(Ctx& c, RowArgs& a) {
  // Without the fields, the stop has a fade of 0 and is not soft.
  return cmd_stop_object(text_or(a.cmd.name, ""), a.cmd.option, a.cmd.fadeout.value_or(0.0f),
                         a.cmd.soft_stop.value_or(false), c.engine);
}
asio::awaitable<std::string> row_script(Ctx& c, RowArgs& a) {
  return cmd_script(a.cmd.name, a.cmd.file, c.scenes, c.engine, a.request);
}
asio::awaitable<std::string> row_load_preset(Ctx& c, RowArgs& a) {
  return cmd_load_preset(text_or(a.cmd.file, ""), c.engine);
}
asio::awaitable<std::string> row_load_preset_tracks(Ctx& c, RowArgs& a) {
  return cmd_load_preset_tracks(text_or(a.cmd.file, ""), text_or(a.cmd.name, ""), c.engine);
}
asio::awaitable<std::string> row_save_preset(Ctx& c, RowArgs& a) {
  return cmd_save_preset(text_or(a.cmd.file, ""), c.engine);
}
asio::awaitable<std::string> row_preset_morph(Ctx& c, RowArgs& a) {
  // Just an absent duration becomes 1.0; a given 0 stays 0.
  return cmd_preset_morph(text_or(a.cmd.file, ""), a.cmd.duration.value_or(1.0f), c.engine);
}

// Keeps the default bits, because flags named in a row replace the row's defaults instead of
// adding to them.
constexpr RowFlags kPool = kDefaultRowFlags | kRunsOnBlockingPool;

// Flags belong to the entry, not to the function, so two words for one function, such as "scene"
// and "scene_start", must both carry `kPool`.
constexpr ActionRow<Ctx> kRows[] = {
    {"scene", row_scene_start, kPool},
    {"scene_start", row_scene_start, kPool},
    {"scene_stop", row_scene_stop},
    {"scene_list", row_scene_list},
    {"scenes", row_scene_list},
    {"scene_reload", row_scene_reload},
    {"load_object", row_load_object, kPool},
    {"object", row_object},
    {"stop_object", row_stop_object},
    {"object_stop", row_stop_object},
    {"script", row_script},
    {"load_preset", row_load_preset},
    {"load_preset_tracks", row_load_preset_tracks},
    {"save_preset", row_save_preset},
    {"preset_morph", row_preset_morph},
};

}  // namespace

// The span refers to an array with static storage, so it stays valid for the whole run.
std::span<const ActionRow<ScenesActionContext>> scenes_action_rows() { return kRows; }

}  // namespace velmora
