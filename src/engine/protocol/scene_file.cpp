/*
 * Turns the JSON text of a scene file into nested records, straight from the reader and without
 * building a JSON tree first. Control runs down from the whole text to the map of states, then to
 * a state, its list of transitions and their meter conditions. At each record level a table of
 * fields is built whose lambdas write into a local record, and `read_record` drives that table. A
 * failure comes back as an `Err`, so a half-filled record does not reach the caller.
 */
#include "engine/protocol/scene_file.hpp"

#include "engine/protocol/record_reader.hpp"
#include "engine/protocol/text_readers.hpp"

namespace velmora {

namespace {

// Null gives an absent list, which stays distinct from a list that was read and has no elements.
Result<std::optional<std::vector<SceneTransitionFile>>> read_next(JsonReader& r) {
  using L = std::optional<std::vector<SceneTransitionFile>>;
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return L{};
  auto list = read_list_of<SceneTransitionFile>(r, read_scene_transition);
  if (!list) return Err{list.error()};
  return L(std::move(*list));
}

}  // namespace

Result<std::optional<MeterCondFile>> read_meter_cond(JsonReader& r) {
  using O = std::optional<MeterCondFile>;
  auto null = json_null_step(r);
  if (!null) return Err{null.error()};
  if (*null) return O{};
  MeterCondFile m;
  // Both members are plain, and their readers have no null step, so a null for `track` or
  // `threshold` is refused as a wrong type. The lambdas hold `m` by reference, so the table must
  // not outlive it.
  std::vector<RecordField> fields = {
      {"track", true, false, [&](JsonReader& j) { return into(m.track, json_string(j)); }},
      {"threshold", true, false, [&](JsonReader& j) { return into(m.threshold, json_f32(j)); }},
  };
  auto rec = read_record(r, "MeterCondFile", fields);
  if (!rec) return Err{rec.error()};
  return O(std::move(m));
}

Result<SceneTransitionFile> read_scene_transition(JsonReader& r) {
  SceneTransitionFile t;
  // Values are stored as read and not compared with each other: a `min_time` of 5 beside a
  // `max_time` of 2 passes through here.
  std::vector<RecordField> fields = {
      {"to", true, false, [&](JsonReader& j) { return into(t.to, json_string(j)); }},
      {"weight", false, true, [&](JsonReader& j) { return into(t.weight, json_opt_f32(j)); }},
      {"min_time", false, true, [&](JsonReader& j) { return into(t.min_time, json_opt_f32(j)); }},
      {"max_time", false, true, [&](JsonReader& j) { return into(t.max_time, json_opt_f32(j)); }},
      {"if_track_active", false, true, [&](JsonReader& j) { return into(t.if_track_active, json_opt_string(j)); }},
      {"if_meter_above", false, true, [&](JsonReader& j) { return into(t.if_meter_above, read_meter_cond(j)); }},
      {"if_meter_below", false, true, [&](JsonReader& j) { return into(t.if_meter_below, read_meter_cond(j)); }},
  };
  auto rec = read_record(r, "SceneTransitionFile", fields);
  if (!rec) return Err{rec.error()};
  return t;
}

Result<SceneStateFile> read_scene_state(JsonReader& r) {
  SceneStateFile s;
  // These readers turn null into absent, which is also the initial state of the members, so a null
  // leaves the same record as a key that was never stored.
  std::vector<RecordField> fields = {
      {"enter", false, true, [&](JsonReader& j) { return into(s.enter, json_opt_string(j)); }},
      {"exit", false, true, [&](JsonReader& j) { return into(s.exit, json_opt_string(j)); }},
      {"min_time", false, true, [&](JsonReader& j) { return into(s.min_time, json_opt_f32(j)); }},
      {"max_time", false, true, [&](JsonReader& j) { return into(s.max_time, json_opt_f32(j)); }},
      {"dwell", false, true, [&](JsonReader& j) { return into(s.dwell, json_opt_f32(j)); }},
      {"next", false, true, [&](JsonReader& j) { return into(s.next, read_next(j)); }},
  };
  auto rec = read_record(r, "SceneStateFile", fields);
  if (!rec) return Err{rec.error()};
  return s;
}

Result<SceneFile> read_scene_file(std::string_view text) {
  // Lives outside the callback because the callback hands back just the outcome of the record; the
  // data itself arrives here through the captured reference. `start` is not checked against the
  // names in `states`.
  SceneFile scene;
  auto whole = read_whole_text(text, [&](JsonReader& r) {
    std::vector<RecordField> fields = {
        {"start", false, true, [&](JsonReader& j) { return into(scene.start, json_opt_string(j)); }},
        {"states", false, true,
         [&](JsonReader& j) {
           return read_map(j, [&](const std::string& name, JsonReader& m) -> Result<void> {
             auto state = read_scene_state(m);
             if (!state) return Err{state.error()};
             // A name given twice keeps its last state whole, with no merging: a field set only in
             // the first of the two is lost.
             scene.states.insert_or_assign(name, std::move(*state));
             return {};
           });
         }},
    };
    return read_record(r, "SceneFile", fields);
  });
  if (!whole) return Err{whole.error()};
  return scene;
}

}  // namespace velmora
