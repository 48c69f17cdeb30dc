/*
 * Builds a preset by nesting readers over one cursor: the top record calls the list readers, and
 * these call a record reader for each element. Each record reader fills a local through lambdas
 * that refer to it, so a field table must not outlive the function that made it. An error from any
 * depth is passed up and no partial preset comes back.
 */
#include "engine/protocol/preset.hpp"

#include "engine/protocol/command_text.hpp"
#include "engine/protocol/record_reader.hpp"
#include "engine/protocol/text_readers.hpp"

namespace velmora {

namespace {

Result<BusEffectTemplate> read_one_effect(JsonReader& r) {
  BusEffectTemplate t;
  // A failure in the command reader for params fails the effect, and with it the bus and the
  // preset.
  std::vector<RecordField> fields = {
      {"kind", true, false, [&](JsonReader& j) { return into(t.kind, json_string(j)); }},
      {"params", true, false, [&](JsonReader& j) { return into(t.params, command_from_json_text(j)); }},
  };
  auto rec = read_record(r, "BusEffectTemplate", fields);
  if (!rec) return Err{rec.error()};
  return t;
}

Result<PresetRoute> read_one_route(JsonReader& r) {
  PresetRoute route;
  std::vector<RecordField> fields = {
      {"track", true, false, [&](JsonReader& j) { return into(route.track, json_string(j)); }},
      {"bus", true, false, [&](JsonReader& j) { return into(route.bus, json_string(j)); }},
  };
  auto rec = read_record(r, "PresetRoute", fields);
  if (!rec) return Err{rec.error()};
  return route;
}

Result<PresetBus> read_one_bus(JsonReader& r) {
  PresetBus bus;
  // Only parent may be absent from an object. In array form it still needs its place, because no
  // field here may be left off: ["drums", 1, []] fails with length 3 where 4 elements are
  // expected.
  std::vector<RecordField> fields = {
      {"name", true, false, [&](JsonReader& j) { return into(bus.name, json_string(j)); }},
      {"gain", true, false, [&](JsonReader& j) { return into(bus.gain, json_f32(j)); }},
      {"effects", true, false, [&](JsonReader& j) { return into(bus.effects, read_bus_effect_template(j)); }},
      {"parent", false, false, [&](JsonReader& j) { return into(bus.parent, json_opt_string(j)); }},
  };
  auto rec = read_record(r, "PresetBus", fields);
  if (!rec) return Err{rec.error()};
  return bus;
}

}  // namespace

Result<std::vector<PresetBus>> read_preset_bus(JsonReader& r) { return read_list_of<PresetBus>(r, read_one_bus); }

Result<std::vector<BusEffectTemplate>> read_bus_effect_template(JsonReader& r) {
  return read_list_of<BusEffectTemplate>(r, read_one_effect);
}

Result<std::vector<PresetRoute>> read_preset_route(JsonReader& r) {
  return read_list_of<PresetRoute>(r, read_one_route);
}

// Both lists must be given, though either may be empty. Only the form is read: a route's bus is
// not looked up among the buses here.
Result<Preset> parse_preset(std::string_view text) {
  Preset preset;
  auto whole = read_whole_text(text, [&](JsonReader& r) {
    std::vector<RecordField> fields = {
        {"buses", true, false, [&](JsonReader& j) { return into(preset.buses, read_preset_bus(j)); }},
        {"routes", true, false, [&](JsonReader& j) { return into(preset.routes, read_preset_route(j)); }},
    };
    return read_record(r, "Preset", fields);
  });
  if (!whole) return Err{whole.error()};
  return preset;
}

}  // namespace velmora
