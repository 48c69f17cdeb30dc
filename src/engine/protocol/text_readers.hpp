#pragma once
// Readers of one field value from JSON text, at the reader's position (white
// space first). They accept and refuse exactly what their in-memory twins in
// engine/protocol/value_readers.hpp do, with the same messages, plus the
// position suffix " at line {} column {}". The optional readers read the word
// null as absent; the plain ones (json_f32, json_string) have no null step.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

Result<float> json_f32(JsonReader& r);
Result<std::string> json_string(JsonReader& r);

Result<std::optional<float>> json_opt_f32(JsonReader& r);
Result<std::optional<std::string>> json_opt_string(JsonReader& r);
Result<std::optional<bool>> json_opt_bool(JsonReader& r);
Result<std::optional<std::uint8_t>> json_opt_u8(JsonReader& r);
Result<std::optional<std::uint16_t>> json_opt_u16(JsonReader& r);
Result<std::optional<std::uint32_t>> json_opt_u32(JsonReader& r);
Result<std::optional<std::uint64_t>> json_opt_u64(JsonReader& r);
Result<std::optional<std::size_t>> json_opt_usize(JsonReader& r);
Result<std::optional<std::vector<std::string>>> json_opt_string_list(JsonReader& r);
Result<std::optional<std::vector<nlohmann::json>>> json_opt_value_list(JsonReader& r);
Result<std::optional<std::unordered_map<std::string, float>>> json_opt_f32_map(JsonReader& r);

// The null step of the optional readers: true when the word null was read.
Result<bool> json_null_step(JsonReader& r);

}  // namespace velmora
