#pragma once
// The engine's one JSON text reader. A strict reader over UTF-8 text with a
// 1-based line and column for every error, a nesting bound of 128 levels, the
// three number kinds kept apart (non-negative integer, negative integer,
// 64-bit float; "-0" is a float), objects holding each key once (the last
// occurrence wins) and strings checked for valid UTF-8.
//
// `parse_json` builds an in-memory value; the record readers drive `JsonReader`
// directly so that records are read in one pass from the text. Every error of
// the reader reads "{message} at line {line} column {column}".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace velmora {

// A number as the reader found it.
struct JsonNumber {
  enum Kind { Unsigned, Negative, Float } kind = Unsigned;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0.0;       // Float
  nlohmann::json to_value() const;
};

// Value descriptions used in "invalid type: {}, expected {}" and
// "invalid value: {}, expected {}".
std::string describe_number(const JsonNumber& n);
std::string describe_string(std::string_view text);  // "string \"...\"" escaped
std::string describe_value(const nlohmann::json& value);

std::string invalid_type_text(std::string_view description, std::string_view expected);
std::string invalid_value_text(std::string_view description, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);

class JsonReader {
 public:
  // Arrays and objects may nest 127 deep; the 128th level fails with
  // "recursion limit exceeded".
  static constexpr int kNestingLimit = 128;

  explicit JsonReader(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }
  std::size_t index() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // The next byte, or -1 at the end of the text.
  int peek() const { return at_end() ? -1 : static_cast<unsigned char>(text_[pos_]); }
  void eat() { ++pos_; }
  // Skips JSON white space (space, tab, line feed, carriage return) and
  // returns the next byte (or -1).
  int skip_ws();

  // Error with the position just after the bytes consumed so far.
  Err error(std::string_view message) const;
  // Error with the position of the next byte (the one that was looked at).
  Err peek_error(std::string_view message) const;
  // Appends the position suffix of `at` (see `error`) to a message.
  std::string with_position(std::string_view message, std::size_t at) const;

  // One more level of nesting, entered at a '[' or '{' that is next.
  Result<void> enter();
  void leave() { ++remaining_depth_; }

  // After the first letter of null/true/false was eaten: the rest must follow.
  Result<void> parse_ident(std::string_view rest);
  // At a '-' or a digit (not yet eaten).
  Result<JsonNumber> parse_number();
  // After the opening quote was eaten: decodes the string into `out`.
  Result<void> parse_string(std::string& out);
  // One whole value at the current position (white space first).
  Result<nlohmann::json> parse_value();
  // One whole value, checked and dropped; nesting counts as for parsing.
  Result<void> skip_value();

  // The error for a value of the wrong kind at the current position: the
  // value is read as far as needed to describe it.
  Err invalid_type(std::string_view expected);

  // After the outermost value: only white space may follow.
  Result<void> end();

  // Array stepping, after the '[' was eaten. `first` starts true. Gives true
  // when an element follows (the cursor stands at it), false at the closing
  // ']' (not eaten).
  Result<bool> next_element(bool& first);
  // After the last element a record wants: the ']' must follow.
  Result<void> end_seq();
  // Object stepping, after the '{' was eaten. Gives true with the decoded key
  // (the colon not yet read), false at the closing '}' (not eaten).
  Result<bool> next_key(bool& first, std::string& key);
  Result<void> object_colon();
  // After the last member a record wants: the '}' must follow.
  Result<void> end_map();

 private:
  Result<JsonNumber> scan_number(bool convert);
  Result<void> parse_escape(std::string& out);
  Result<std::uint16_t> hex_escape();
  Result<void> skip_string();

  std::string_view text_;
  std::size_t pos_ = 0;
  int remaining_depth_ = kNestingLimit;
  std::string scratch_;
};

// Parses the whole text as one JSON value; only white space may follow it.
Result<nlohmann::json> parse_json(std::string_view text);

// A decimal number text (sign, digits, fraction, exponent; already checked)
// as the correctly rounded 64-bit float, whatever the locale; values too
// small for a double give 0, too large ones infinity.
double decimal_to_double(std::string_view text);

// Nearest 32-bit float of a 64-bit one; magnitudes beyond the 32-bit range
// give the infinity of their sign (never undefined behaviour).
float narrow_to_f32(double value);

}  // namespace velmora
