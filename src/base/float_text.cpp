/*
 * Writes floating-point numbers as text in several layouts. Most of them split the value with
 * shortest_digits_of into a sign, digits and a decimal exponent, then hand these to plain_layout
 * or exponent_layout, depending on whether the exponent lies in the layout's plain range. NaN,
 * infinities and zero have to be dealt with before the split, which holds for finite, non-zero
 * values. The compact and fixed layouts bypass the split and format straight into a buffer.
 */
#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmora {

namespace {

// Takes the scientific form apart: 120.0 is written "1.2e+02", which gives digits "12" and
// exponent 2.
template <class F>
ShortestDigits shortest_digits_of(F value) {
  ShortestDigits out;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  std::size_t epos = text.find('e', i);
  for (std::size_t k = i; k < epos; ++k) {
    if (text[k] != '.') out.digits.push_back(text[k]);
  }
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  int exp = 0;
  // from_chars accepts a minus but no plus, so a '+' is stepped over.
  std::from_chars(text.data() + epos + 1 + (text[epos + 1] == '+' ? 1 : 0), text.data() + text.size(), exp);
  out.exponent = exp;
  return out;
}

// Lays the digits out plainly: "0.000d..." for negative exponents, digits and
// zeros (with ".0" when `point_zero`) for whole numbers, else digits with a
// point inside.
std::string plain_layout(const ShortestDigits& d, bool point_zero) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int n = static_cast<int>(d.digits.size());
  const int e = d.exponent;
  if (e < 0) {
    // The first digit stands at place -e after the point: digits "12" with e = -3 give "0.0012".
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out += d.digits;
  } else if (n - 1 <= e) {
    // All digits lie before the point, and zeros fill up to e + 1 places: "12" with e = 2 gives
    // "120".
    out += d.digits;
    out.append(static_cast<std::size_t>(e + 1 - n), '0');
    if (point_zero) out += ".0";
  } else {
    // The first e + 1 digits go before the point: "125" with e = 0 gives "1.25".
    out.append(d.digits, 0, static_cast<std::size_t>(e + 1));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(e + 1), std::string::npos);
  }
  return out;
}

// Needs at least one digit. A single digit gets no point ("1e20"), and the exponent is not padded
// as to_chars pads it: "1e-7", not "1e-07".
std::string exponent_layout(const ShortestDigits& d, bool plus_sign) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1, std::string::npos);
  }
  out.push_back('e');
  if (d.exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(d.exponent < 0 ? -d.exponent : d.exponent);
  return out;
}

// The sign is passed in from signbit, because -0.0 compares equal to 0 and `value < 0` would miss
// it.
std::string zero_text(bool negative) { return negative ? "-0.0" : "0.0"; }

// The description layout: plain (with ".0" when whole) for first-digit
// exponents from `lowest` to `highest`, exponent form without '+' outside.
template <class F>
std::string description_layout(F value, int lowest, int highest) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return zero_text(std::signbit(value));
  const ShortestDigits d = shortest_digits_of(value);
  if (d.exponent >= lowest && d.exponent <= highest) return plain_layout(d, true);
  return exponent_layout(d, false);
}

// The length grows with the exponent, as there is no switch to exponent form: 1e-7 gives
// "0.0000001" and 1e300 gives 301 digits.
template <class F>
std::string plain_decimal_of(F value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  return plain_layout(shortest_digits_of(value), false);
}

}  // namespace

ShortestDigits shortest_digits(double value) { return shortest_digits_of(value); }
// Not the same as widening first: 0.1f gives the digit "1" here, but as a double it would need
// "10000000149011612".
ShortestDigits shortest_digits(float value) { return shortest_digits_of(value); }

std::string float_description_text(double value) { return description_layout(value, -5, 15); }

// The plain range starts one exponent higher than in float_description_text: 1e-5 is "1e-5" here
// and "0.00001" there.
std::string debug_float(float v) { return description_layout(v, -4, 15); }

std::string debug_opt_float(const std::optional<float>& v) { return v ? "Some(" + debug_float(*v) + ")" : "None"; }

// Callers must rule out NaN and infinities, whose to_chars text has no 'e' to split at.
std::string json_float32_text(float value) {
  if (value == 0.0f) return zero_text(std::signbit(value));
  ShortestDigits d = shortest_digits(value);
  if (d.exponent >= -6 && d.exponent <= 12) return plain_layout(d, true);
  return exponent_layout(d, true);
}

std::string json_float64_text(double value) {
  if (value == 0.0) return zero_text(std::signbit(value));
  ShortestDigits d = shortest_digits(value);
  if (d.exponent >= -5 && d.exponent <= 15) return plain_layout(d, true);
  return exponent_layout(d, true);
}

std::string compact_float_text(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  std::string s(buf, ec == std::errc() ? end : buf);
  // A whole number in fixed form, such as "3", becomes "3.0"; text with an exponent is left alone.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string fixed_decimal_text(double value, int decimals, int width) {
  std::string out;
  if (std::isnan(value)) {
    out = "NaN";
  } else if (std::isinf(value)) {
    out = value < 0 ? "-inf" : "inf";
  } else {
    char buf[512];
    // The return value is the full length without the terminator, even when the text was cut. The
    // largest double has 309 digits before the point, so 200 decimals make 510 characters and fit,
    // while 202 make 512 and do not.
    const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    // Beyond the buffer only for magnitudes near the double range's top.
    if (n >= static_cast<int>(sizeof buf)) {
      // One extra place for the terminator, cut off again after the second pass.
      out.resize(static_cast<std::size_t>(n) + 1);
      std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
      out.resize(static_cast<std::size_t>(n));
    } else {
      out.assign(buf, static_cast<std::size_t>(n));
    }
  }
  // Pads but never shortens: -20 with 2 decimals and width 8 gives two spaces and "-20.00". A
  // width of 0 or less adds nothing.
  if (width > 0 && out.size() < static_cast<std::size_t>(width))
    out.insert(0, static_cast<std::size_t>(width) - out.size(), ' ');
  return out;
}

std::string plain_decimal_text(double value) { return plain_decimal_of(value); }
std::string plain_decimal_text(float value) { return plain_decimal_of(value); }

}  // namespace velmora
