#pragma once
// Readers of one field value from an in-memory JSON value. Each takes the
// value over and gives absent (for null), a value of its kind, or the error
// text "invalid type: {}, expected {}" / "invalid value: {}, expected {}".
// In-memory errors carry no position.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/protocol/command.hpp"

namespace velmora {

// Any JSON number as the nearest 32-bit float (beyond the range: infinity of
// its sign); anything else fails with "f32".
Result<float> value_to_f32(const nlohmann::json& value);

Result<std::optional<float>> value_opt_f32(nlohmann::json&& value);
Result<std::optional<std::string>> value_opt_string(nlohmann::json&& value);
Result<std::optional<bool>> value_opt_bool(nlohmann::json&& value);
Result<std::optional<std::uint8_t>> value_opt_u8(nlohmann::json&& value);
Result<std::optional<std::uint16_t>> value_opt_u16(nlohmann::json&& value);
Result<std::optional<std::uint32_t>> value_opt_u32(nlohmann::json&& value);
Result<std::optional<std::uint64_t>> value_opt_u64(nlohmann::json&& value);
Result<std::optional<std::size_t>> value_opt_usize(nlohmann::json&& value);
Result<std::optional<std::vector<std::string>>> value_opt_string_list(nlohmann::json&& value);
Result<std::optional<std::vector<nlohmann::json>>> value_opt_value_list(nlohmann::json&& value);
Result<std::optional<std::unordered_map<std::string, float>>> value_opt_f32_map(nlohmann::json&& value);

// Required text (`action`): a JSON string only, null included in the refusals.
Result<std::string> value_to_string(nlohmann::json&& value);

}  // namespace velmora
