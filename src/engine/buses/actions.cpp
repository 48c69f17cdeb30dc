/*
 * Binds action names to the bus and occlusion commands through a constant table. Each row function
 * picks its fields out of the request, fills in defaults for absent ones and returns the command's
 * reply unchanged. Rows whose command can suspend are coroutines that hand over their own copies
 * and an engine handle; the others answer at once and pass the engine by reference.
 */
#include "engine/buses/actions.hpp"

#include <utility>

#include "engine/buses/bus_commands.hpp"
#include "engine/buses/bus_tap.hpp"
#include "engine/buses/occlusion_zones.hpp"

namespace velmora {

namespace {

using Ctx = BusesActionContext;

// The bus name travels in the request's sidechain_bus field. An empty name is not caught here;
// each command that takes it answers with an error.
std::string bus_of(const RowArgs& a) { return text_or(a.cmd.sidechain_bus, ""); }

std::string row_bus_gain(Ctx& c, RowArgs& a) { return cmd_bus_gain(bus_of(a), a.cmd.volume.value_or(1.0f), *c.engine); }
asio::awaitable<std::string> row_bus_route(Ctx& c, RowArgs& a) {
  std::string name = text_or(a.cmd.name, "");
  std::string bus = bus_of(a);
  TrackContextHandle engine = c.engine;
  co_return co_await cmd_bus_route(std::move(name), std::move(bus), std::move(engine));
}
asio::awaitable<std::string> row_bus_effect(Ctx& c, RowArgs& a) {
  // The whole request is copied because the command stores it as the effect's parameters.
  Command command = a.cmd;
  std::string bus = bus_of(a);
  std::string kind = text_or(a.cmd.effect, "");
  TrackContextHandle engine = c.engine;
  co_return co_await cmd_bus_effect(std::move(command), std::move(bus), std::move(kind), std::move(engine));
}
asio::awaitable<std::string> row_bus_effect_clear(Ctx& c, RowArgs& a) {
  std::string bus = bus_of(a);
  TrackContextHandle engine = c.engine;
  co_return co_await cmd_bus_effect_clear(std::move(bus), std::move(engine));
}
// The parent stays optional on the way through: an absent one clears the link.
std::string row_bus_parent(Ctx& c, RowArgs& a) { return cmd_bus_parent(bus_of(a), a.cmd.parent, *c.engine); }
asio::awaitable<std::string> row_bus_tap(Ctx& c, RowArgs& a) {
  std::string bus = bus_of(a);
  std::string path = text_or(a.cmd.file, "");
  // Kept absent rather than turned into 0, because bus_tap_frames gives 96000 for absent but 1 for
  // 0.
  std::optional<std::size_t> frames;
  if (a.cmd.tap_frames) frames = static_cast<std::size_t>(*a.cmd.tap_frames);
  TrackContextHandle engine = c.engine;
  co_return co_await cmd_bus_tap(std::move(bus), std::move(path), frames, std::move(engine));
}
asio::awaitable<std::string> row_occlusion_zone(Ctx& c, RowArgs& a) {
  std::optional<std::string> name = a.cmd.name;
  std::optional<std::string> file = a.cmd.file;
  TrackContextHandle engine = c.engine;
  co_return co_await cmd_occlusion_zone(std::move(name), std::move(file), std::move(engine));
}
std::string row_occlusion_list(Ctx& c, RowArgs&) { return cmd_occlusion_list(*c.engine); }
std::string row_occlusion_clear(Ctx& c, RowArgs&) { return cmd_occlusion_clear(*c.engine); }

constexpr ActionRow<Ctx> kRows[] = {
    {"bus_gain", row_bus_gain, kDefaultRowFlags | kSetsVolume},
    {"bus_route", row_bus_route},
    {"bus_effect", row_bus_effect},
    {"bus_effect_clear", row_bus_effect_clear},
    {"bus_parent", row_bus_parent},
    {"bus_tap", row_bus_tap},
    {"occlusion_zone", row_occlusion_zone},
    {"occlusion_list", row_occlusion_list},
    {"occlusion_zones", row_occlusion_list},
    {"occlusion_clear", row_occlusion_clear},
};

}  // namespace

std::span<const ActionRow<BusesActionContext>> buses_action_rows() { return kRows; }

}  // namespace velmora
