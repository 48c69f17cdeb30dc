#pragma once
// One point of an automation envelope: a time (seconds from the envelope's
// start) and the value the parameter takes then. Read from JSON text or from
// an in-memory JSON value; nothing is clamped, sorted or repaired.
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

struct AutomationPoint {
  float time = 0.0f;
  float value = 0.0f;
  bool operator==(const AutomationPoint&) const = default;
};

// One point at the reader's position: {"time":..,"value":..} or [time, value].
Result<AutomationPoint> read_automation_point(JsonReader& r);

// A whole text holding one JSON array of points.
Result<std::vector<AutomationPoint>> read_automation_points(std::string_view text);

// One point from an in-memory value (no position in errors; a repeated key
// has already been reduced to its last value; an array longer than two
// fails with "fewer elements in array").
Result<AutomationPoint> automation_point_from_value(const nlohmann::json& value);

}  // namespace velmora
