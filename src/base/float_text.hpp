#pragma once
// The layouts of floating-point numbers as text, for all three programs.
// Each layout is written once here and nowhere else; callers pick the one
// their output needs:
//  - value descriptions in reader errors ("floating point `1e20`"),
//  - the debug notation of log lines ("1.0", "1e-5", "Some(0.5)"),
//  - JSON output of the command writer (32-bit fields and 64-bit values),
//  - the shortest JSON text of file metadata ("120.0", "1e+20"),
//  - a fixed number of decimals ("0.40", "[12.345] ", "    1.50"),
//  - the plain shortest decimal of replies and range texts ("0.25,1").
#include <optional>
#include <string>

namespace velmora {

// Shortest decimal digits that read back as the same value, with the decimal
// exponent of the first digit (value = 0.d1d2d3... * 10^(exponent + 1)).
// Only for finite, non-zero values.
struct ShortestDigits {
  std::string digits;  // no leading or trailing zeros
  int exponent = 0;    // decimal exponent of the first digit
  bool negative = false;
};
ShortestDigits shortest_digits(double value);
ShortestDigits shortest_digits(float value);

// Reader error descriptions: plain decimal for magnitudes from 1e-5 up to (not
// including) 1e16 with ".0" when whole; otherwise "1e20", "1.5e-7" (no '+').
std::string float_description_text(double value);

// Debug notation: the shortest decimal that reads back as the same float,
// always with a fractional part ("1.0"); exponent form below 1e-4 (non-zero)
// or from 1e16 ("1e-5", "1.2e17"). Non-finite values print as "NaN", "inf",
// "-inf".
std::string debug_float(float v);
// "None" or "Some(1.0)".
std::string debug_opt_float(const std::optional<float>& v);

// JSON writer, 32-bit fields: plain for exponents -6..12, else "1e+13",
// "1.5e-7". Zero is "0.0" (or "-0.0"). Only for finite values.
std::string json_float32_text(float value);
// JSON writer, 64-bit numbers: the same layout with the plain range -5..15.
std::string json_float64_text(double value);

// The shortest text that reads back as the same float, in fixed or exponent
// form, whichever is shorter (ties go to fixed), with ".0" added when it has
// neither a point nor an exponent: "120.0", "0.1", "1e+20", "-0.0". Only for
// finite values.
std::string compact_float_text(float value);

// Exactly `decimals` decimals, rounded from the exact value ("0.400" for 0.4
// with 3, "-20.00"), padded with spaces in front to at least `width`
// characters; not-a-number is "NaN" and the infinities "inf" and "-inf".
std::string fixed_decimal_text(double value, int decimals, int width = 0);

// Plain decimal, never exponent form, no fractional part when whole: the
// shortest digits that read back as the same value of the argument's type
// (1 -> "1", 0.25 -> "0.25", -3.5 -> "-3.5", 1e20f ->
// "100000000000000000000"). Non-finite values print as "inf", "-inf",
// "NaN"; zero keeps its sign ("-0").
std::string plain_decimal_text(double value);
std::string plain_decimal_text(float value);

}  // namespace velmora
