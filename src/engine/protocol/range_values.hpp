#pragma once
// Range values in requests. Before a request value is read as a `Command`,
// texts that hold a number become JSON numbers, and texts that hold a range
// (two numbers joined by a comma) become a number drawn from it. A range under
// `pan`, `pitch`, `semitones`, `volume`, `fadein`, `interval` or
// `repeat_delay` also leaves its ends under the companion `*_expr` key, so
// repeats can draw again.
//
// Texts are only converted where a number can be wanted: under a key that
// names a numeric field of `Command` or no field at all (and, in a request
// given as an array, at a numeric position). Under a text, flag, list or map
// field a text stays text, so a track named "42", the priority "1" or a speech
// text "1,000" reach their fields unchanged.
#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora {

using RangeRng = std::mt19937_64;

struct RangeExpansion {
  nlohmann::json value;
  // (companion key, "lo,hi") entries for the enclosing object.
  std::vector<std::pair<std::string, std::string>> extra;
};

// Rewrites `value`, standing under `key` (absent for the outermost value).
RangeExpansion expand_range_values(nlohmann::json value, std::optional<std::string_view> key, RangeRng& rng);

// A text standing as the member `key` (field number `field`, as
// command_field_from_key gives it) of a request object, rewritten as
// `expand_range_values` rewrites it there: the number it becomes, or nothing
// when it stays text. A companion entry due is appended to `extra`.
std::optional<nlohmann::json> rewrite_member_text(std::string_view text, std::string_view key, std::size_t field,
                                                  RangeRng& rng,
                                                  std::vector<std::pair<std::string, std::string>>& extra);

// The outermost request value, with the calling thread's generator.
nlohmann::json expand_range_values(nlohmann::json value);

// The calling thread's generator, seeded by the system.
RangeRng& thread_range_rng();

// Parses a decimal float text: optional sign, digits with an optional point
// and fraction (or a point and digits), optional exponent, or the words inf,
// infinity and nan in any letter case. Nothing else may stand in the text.
// Values too small for a 64-bit float read as 0.
std::optional<double> parse_decimal_float(std::string_view text);

}  // namespace velmora
