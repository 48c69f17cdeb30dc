#pragma once
// The engine's layouts of floating-point numbers as text. Each layout is
// written once here; callers pick the one their output needs:
//  - value descriptions in reader errors ("floating point `1e20`"),
//  - JSON output of the command writer (32-bit fields and 64-bit values),
//  - the plain decimal ends of a range text ("0.25,1").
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

// JSON writer, 32-bit fields: plain for exponents -6..12, else "1e+13",
// "1.5e-7". Zero is "0.0" (or "-0.0"). Only for finite values.
std::string json_float32_text(float value);
// JSON writer, 64-bit numbers: the same layout with the plain range -5..15.
std::string json_float64_text(double value);

// Exactly `decimals` decimals, rounded from the exact value ("0.400" for 0.4
// with 3, "-20.00"); not-a-number is "NaN" and the infinities "inf" and
// "-inf".
std::string fixed_decimal_text(double value, int decimals);

// Replies: the shortest plain decimal that reads back as the same 32-bit
// value, never in exponent form: 1 -> "1", 0.25 -> "0.25", -3.5 -> "-3.5",
// 1e20 -> "100000000000000000000". Non-finite values print as "inf", "-inf",
// "NaN"; zero keeps its sign ("-0").
std::string reply_float(float value);
// Replies with exactly `decimals` decimals (fixed_decimal_text).
std::string reply_fixed(double value, int decimals);

// Plain decimal, never exponent form, no fractional part when whole
// ("1", "0.25", "-3", "1000000000000000000000"). Only for finite values.
std::string plain_decimal_text(double value);

}  // namespace velmora
