/*
 * Turns JSON into automation points by two roads. JSON text goes through the shared record and
 * list readers, while an in-memory value is taken apart by hand, as an object or an array. Both
 * end in a complete point or the first error met; a half-filled point is dropped with the failing
 * call.
 */
#include "engine/protocol/automation_point.hpp"

#include "engine/protocol/record_reader.hpp"
#include "engine/protocol/text_readers.hpp"
#include "engine/protocol/value_readers.hpp"

namespace velmora {

namespace {

constexpr std::string_view kRecord = "AutomationPoint";
constexpr std::string_view kSequence = "struct AutomationPoint with 2 elements";

}  // namespace

Result<AutomationPoint> read_automation_point(JsonReader& r) {
  AutomationPoint p;
  // The callbacks write into `p` by reference, so the table must not outlive this call.
  std::vector<RecordField> fields = {
      {"time", true, false, [&](JsonReader& j) { return into(p.time, json_f32(j)); }},
      {"value", true, false, [&](JsonReader& j) { return into(p.value, json_f32(j)); }},
  };
  auto rec = read_record(r, kRecord, fields);
  if (!rec) return Err{rec.error()};
  return p;
}

Result<std::vector<AutomationPoint>> read_automation_points(std::string_view text) {
  std::vector<AutomationPoint> points;
  auto whole = read_whole_text(
      text, [&](JsonReader& r) { return into(points, read_list_of<AutomationPoint>(r, read_automation_point)); });
  if (!whole) return Err{whole.error()};
  return points;
}

Result<AutomationPoint> automation_point_from_value(const nlohmann::json& value) {
  AutomationPoint p;
  // Members present are converted before absence is checked: an unreadable "value" is reported
  // ahead of a missing "time". Other keys are ignored.
  if (value.is_object()) {
    auto time = value.find("time");
    auto val = value.find("value");
    // Members are checked in key order; "time" sorts before "value".
    if (time != value.end()) {
      auto t = value_to_f32(*time);
      if (!t) return Err{t.error()};
      p.time = *t;
    }
    if (val != value.end()) {
      auto v = value_to_f32(*val);
      if (!v) return Err{v.error()};
      p.value = *v;
    }
    // With both members missing, "time" is the one named.
    if (time == value.end()) return err(missing_field_text("time"));
    if (val == value.end()) return err(missing_field_text("value"));
    return p;
  }
  if (value.is_array()) {
    const auto& arr = value.get_ref<const nlohmann::json::array_t&>();
    if (arr.empty()) return err(invalid_length_text(0, kSequence));
    auto t = value_to_f32(arr[0]);
    if (!t) return Err{t.error()};
    // The length is checked between conversions, so an unreadable first element wins over a short
    // array.
    if (arr.size() < 2) return err(invalid_length_text(1, kSequence));
    auto v = value_to_f32(arr[1]);
    if (!v) return Err{v.error()};
    // Reached once both elements have converted: [0.5, 1, 9] fails here with length 3.
    if (arr.size() > 2) return err(invalid_length_text(arr.size(), "fewer elements in array"));
    p.time = *t;
    p.value = *v;
    return p;
  }
  return err(invalid_type_text(describe_value(value), "struct AutomationPoint"));
}

}  // namespace velmora
