/*
 * Formats numbers for replies: `reply_float` places the decimal point by hand among the shortest
 * digits, which avoids exponent form, while `reply_fixed` hands its work to `fixed_decimal_text`.
 */
#include "engine/track_commands/reply_text.hpp"

#include <cmath>
#include <cstdio>

#include "base/float_text.hpp"

namespace velmora {

namespace {
std::string non_finite(double v) {
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}
}  // namespace

std::string reply_float(float value) {
  if (!std::isfinite(value)) return non_finite(value);
  if (value == 0.0f) return std::signbit(value) ? "-0" : "0";
  const ShortestDigits d = shortest_digits(value);
  std::string out = d.negative ? "-" : "";
  // Digits "5" with exponent -2 give -1 here and print as 0.05; "12" with exponent 3 gives 4 and
  // is padded to 1200; "125" with exponent 1 gives 2 and is split into 12.5.
  const int int_digits = d.exponent + 1;  // digits before the decimal point
  if (int_digits <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-int_digits), '0');
    out += d.digits;
  } else if (static_cast<std::size_t>(int_digits) >= d.digits.size()) {
    out += d.digits;
    out.append(static_cast<std::size_t>(int_digits) - d.digits.size(), '0');
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(int_digits));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(int_digits));
  }
  return out;
}

std::string reply_fixed(double value, int decimals) { return fixed_decimal_text(value, decimals); }

}  // namespace velmora
