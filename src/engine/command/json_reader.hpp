/*
 * Declares the parse of text into a JSON value or error.
 */
#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/core/result.hpp"

namespace velmora {
Result<nlohmann::json> parse_json(std::string_view text);
}
