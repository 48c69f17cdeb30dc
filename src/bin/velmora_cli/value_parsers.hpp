#pragma once
// The request builders' toolkit: option texts become floats (or a random draw
// from a range written as two numbers joined by a comma), integers, booleans,
// typed JSON values and lists. Failures are message texts that the builders
// pass on as the error of the whole command.
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace velmora::cli {

using OptionText = std::optional<std::string>;

// Removes leading and trailing Unicode White_Space.
std::string_view trim_white(std::string_view text);
std::string_view trim_white_start(std::string_view text);

struct FloatWithExpr {
  float value = 0.0f;
  std::optional<std::string> expr;  // "{min},{max}" when the text was a range
};

// Absent or blank text: `fallback`. A number: that value. A range "a,b": a
// value drawn uniformly from [min(a,b), max(a,b)].
velmora::Result<std::optional<float>> parse_float_or_range(const OptionText& text,
                                                           std::optional<float> fallback = std::nullopt);
// As above with a plain default, also giving the range text of a range.
velmora::Result<FloatWithExpr> parse_float_with_expr(const OptionText& text, float fallback);
// Absent or blank: nothing. An integer, or a draw from an integer range.
velmora::Result<std::optional<std::int64_t>> parse_int_or_range(const OptionText& text);
// Absent or blank: nothing. 1/true/yes/on and 0/false/no/off in any case.
velmora::Result<std::optional<bool>> parse_bool_text(const OptionText& text);

// Integer, else float (null when not finite), else true/false, else the text.
nlohmann::json typed_json_value(std::string_view text);
// Pieces between commas, trimmed, empty ones dropped.
std::vector<std::string> split_comma_list(std::string_view text);

// The generator of every random draw of the client (seeded from the system's
// random source once per thread).
std::mt19937_64& client_rng();
std::string sample_lower_alnum(std::mt19937_64& rng);
std::string random_name_suffix();

// A 32-bit float as a request value: widened to 64 bits, null when not finite.
nlohmann::json float_json(float value);

// Reads one JSON text (white space around it allowed) with at most
// `max_depth` nested arrays and objects; deeper input is an error, never a
// crash. The error text is the reader's description of the fault.
inline constexpr std::size_t kMaxJsonDepth = 128;
velmora::Result<nlohmann::json> read_json_bounded(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

}  // namespace velmora::cli
