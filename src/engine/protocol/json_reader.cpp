/*
 * Reads JSON text by moving one cursor, pos_, forward through it. parse_value chooses a branch by
 * the next byte and recurses for arrays and objects; skip_value follows the same grammar without
 * building a value. Code that steps through a container eats the opening bracket, loops on
 * next_element, or on next_key and object_colon, and then eats the closing bracket that ended the
 * loop. Failures travel up as an Err whose text already carries line and column. scan_number
 * decides the number kind and leaves to decimal_to_double what fits neither integer kind.
 */
#include "engine/protocol/json_reader.hpp"

#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velmora {

namespace {

// Built on the first call and kept for the life of the process. strtod_l needs it because plain
// strtod takes its decimal point from the current locale, where "1.5" could stop at the 1.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Exact powers of ten that a double holds.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The common short decimals: when the digits form an integer of at most 2^53
// and the power of ten is exact, one multiplication or division of two exact
// doubles is correctly rounded.
bool fast_decimal(std::string_view text, double& out) {
  // Gathers all digits into one integer and counts the decimal places in exp10: "-12.5e1" gives
  // mantissa 125 and exp10 -1 + 1 = 0, so the result is -125. A false return means only that the
  // slow path must decide, not that the text is malformed.
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exp10 = 0;
  bool any = false;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // Leading zeros are not counted, so "0.00025" uses two digits. Eighteen digits stay below
    // 10^18 and cannot overflow the 64-bit mantissa.
    if (mantissa != 0 || text[i] != '0') ++digits;
    if (digits > 18) return false;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
    ++i;
    any = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (mantissa != 0 || text[i] != '0') ++digits;
      if (digits > 18) return false;
      mantissa = mantissa * 10 + static_cast<std::uint64_t>(text[i] - '0');
      --exp10;
      ++i;
      any = true;
    }
  }
  if (!any) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) eneg = text[i++] == '-';
    int e = 0;
    bool edigits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Stops the exponent before `e` can overflow an int; it never grows past 100009.
      if (e > 10000) return false;
      e = e * 10 + (text[i] - '0');
      ++i;
      edigits = true;
    }
    if (!edigits) return false;
    exp10 += eneg ? -e : e;
  }
  if (i != text.size()) return false;
  // Above 2^53 the conversion to double could itself round, and the division or multiplication
  // would then round a second time.
  if (mantissa > (std::uint64_t{1} << 53)) return false;
  const double m = static_cast<double>(mantissa);
  double v;
  // Zero is settled before the exponent is looked at, so "0e500" needs no power of ten. The sign
  // is applied afterwards, which keeps "-0" as negative zero.
  if (mantissa == 0) {
    v = 0.0;
  } else if (exp10 >= 0 && exp10 <= 22) {
    v = m * kPow10[exp10];
  } else if (exp10 < 0 && exp10 >= -22) {
    // Divides by an exact power instead of multiplying by an inexact negative one: "0.3" is 3 /
    // 10, rounded once.
    v = m / kPow10[-exp10];
  } else {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

}  // namespace

// Decimal text to double, correctly rounded and independent of the locale.
double decimal_to_double(std::string_view text) {
  double fast;
  if (fast_decimal(text, fast)) return fast;
  char small[128];
  std::string big;
  const char* p;
  // strtod_l needs a terminating zero, which a string_view does not promise. Texts of up to 127
  // bytes are copied to the stack with room for it; longer ones go through a heap string.
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    p = small;
  } else {
    big.assign(text);
    p = big.c_str();
  }
  return strtod_l(p, nullptr, c_locale());
}

namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_val(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Control characters, the soft hyphen, zero-width and invisible format characters, line and
// paragraph separators and the byte order mark. Left as they are, they would vanish from an error
// message or break its line.
bool unprintable(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || cp == 0x2028 ||
         cp == 0x2029 || (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

// Strings in value descriptions: the invisible characters escaped, a byte
// that is no UTF-8 shown as it is.
constexpr DebugQuoting kValueQuoting{unprintable, false};

}  // namespace

float narrow_to_f32(double value) {
  // NaN fails every comparison below, so it is settled first.
  if (std::isnan(value)) return std::numeric_limits<float>::quiet_NaN();
  const double mag = std::fabs(value);
  if (mag > static_cast<double>(FLT_MAX)) {
    // Round to nearest: from FLT_MAX plus half an ulp on, the result is infinity.
    const double limit = 0x1.ffffffp127;
    // The limit is the midpoint between FLT_MAX and 2^128. A tie rounds to even, which here is
    // infinity, hence >= and not >. Magnitudes between FLT_MAX and the limit round down to
    // FLT_MAX.
    const float r = mag >= limit ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -r : r;
  }
  return static_cast<float>(value);
}

// Each kind goes in with its own C++ type, so the JSON value keeps the unsigned, signed or float
// tag that describe_value later switches on.
nlohmann::json JsonNumber::to_value() const {
  switch (kind) {
    case Unsigned: return nlohmann::json(u);
    case Negative: return nlohmann::json(i);
    case Float: break;
  }
  return nlohmann::json(f);
}

// Only the member that belongs to `kind` is read; the other two keep their defaults. A negative
// integer prints with its sign, for example integer `-3`.
std::string describe_number(const JsonNumber& n) {
  switch (n.kind) {
    case JsonNumber::Unsigned: return "integer `" + std::to_string(n.u) + "`";
    case JsonNumber::Negative: return "integer `" + std::to_string(n.i) + "`";
    case JsonNumber::Float: break;
  }
  return "floating point `" + float_description_text(n.f) + "`";
}

std::string describe_string(std::string_view text) { return "string " + debug_quote(text, kValueQuoting); }

// Containers are named by kind only and their contents are not printed, so a message stays short
// however large the value is.
std::string describe_value(const nlohmann::json& value) {
  using T = nlohmann::json::value_t;
  switch (value.type()) {
    case T::null:
    case T::discarded: return "null";
    case T::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case T::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case T::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Goes through JsonNumber so that a float reads the same whether it was described from the
    // text or from a stored value.
    case T::number_float: {
      JsonNumber n;
      n.kind = JsonNumber::Float;
      n.f = value.get<double>();
      return describe_number(n);
    }
    case T::string: return describe_string(value.get_ref<const std::string&>());
    case T::array:
    case T::binary: return "sequence";
    case T::object: return "map";
  }
  return "null";
}

// Gives the message without a position; JsonReader::invalid_type passes it to error(), which adds
// one.
std::string invalid_type_text(std::string_view description, std::string_view expected) {
  std::string s = "invalid type: ";
  s += description;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_value_text(std::string_view description, std::string_view expected) {
  std::string s = "invalid value: ";
  s += description;
  s += ", expected ";
  s += expected;
  return s;
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
  std::string s = "invalid length " + std::to_string(length) + ", expected ";
  s += expected;
  return s;
}

std::string missing_field_text(std::string_view key) {
  std::string s = "missing field `";
  s += key;
  s += '`';
  return s;
}

std::string duplicate_field_text(std::string_view key) {
  std::string s = "duplicate field `";
  s += key;
  s += '`';
  return s;
}

// ---------------------------------------------------------------------------

int JsonReader::skip_ws() {
  while (pos_ < text_.size()) {
    const char c = text_[pos_];
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
    ++pos_;
  }
  return peek();
}

std::string JsonReader::with_position(std::string_view message, std::size_t at) const {
  if (at > text_.size()) at = text_.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (text_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  std::string s(message);
  s += " at line " + std::to_string(line) + " column " + std::to_string(at - line_start);
  return s;
}

// Used once the offending byte has been eaten, so pos_ is already one past it and the column names
// that byte.
Err JsonReader::error(std::string_view message) const { return err(with_position(message, pos_)); }

// Used while the offending byte is still unread. Adding one gives the column that error() would
// give after eating it; at the end of the text there is no such byte, so nothing is added.
Err JsonReader::peek_error(std::string_view message) const {
  return err(with_position(message, pos_ < text_.size() ? pos_ + 1 : pos_));
}

Result<void> JsonReader::enter() {
  // The count starts at 128 and must stay above zero: the 127th open container leaves 1, and the
  // next would reach 0. The refused level is given back because no leave() will follow it. This
  // bound also limits how deep parse_value and skip_value recurse.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return peek_error("recursion limit exceeded");
  }
  return {};
}

Result<void> JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return error("EOF while parsing a value");
    // The byte is eaten before it is compared, so for "nul1" the error points at the 1.
    const char c = text_[pos_++];
    if (c != expected) return error("expected ident");
  }
  return {};
}

Result<JsonNumber> JsonReader::parse_number() { return scan_number(true); }

// Checks the number grammar and gathers the integer part in the same pass. With `convert` false
// the returned number is only a placeholder and no range check is made, so skip_value passes over
// 1e400 while parse_number rejects it.
Result<JsonNumber> JsonReader::scan_number(bool convert) {
  const std::size_t start = pos_;
  bool negative = false;
  if (peek() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return error("EOF while parsing a value");
  const char first = text_[pos_++];
  bool whole = true;
  bool overflow = false;
  std::uint64_t mag = 0;
  if (first == '0') {
    // JSON allows no leading zeros: "0" and "0.5" pass, "01" fails at the 1.
    if (is_digit(peek())) return peek_error("invalid number");
  } else if (first >= '1' && first <= '9') {
    mag = static_cast<std::uint64_t>(first - '0');
    while (is_digit(peek())) {
      const auto d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!overflow) {
        // Tests whether mag * 10 + d would pass the 64-bit maximum without computing it. For
        // 18446744073709551615 the last step has mag 1844674407370955161 and d 5, and the bound
        // equals mag, so it fits; with a last digit of 6 the bound is one lower and the number
        // becomes a float. The remaining digits are still eaten to find the end.
        if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
          overflow = true;
        } else {
          mag = mag * 10 + d;
        }
      }
      ++pos_;
    }
  } else {
    return error("invalid number");
  }
  if (peek() == '.') {
    ++pos_;
    // A fraction or an exponent makes the number a float even when its value is whole, so 1.0 and
    // 1e2 are not integers.
    whole = false;
    if (!is_digit(peek())) {
      return at_end() ? peek_error("EOF while parsing a value") : peek_error("invalid number");
    }
    while (is_digit(peek())) ++pos_;
  }
  if (peek() == 'e' || peek() == 'E') {
    ++pos_;
    whole = false;
    if (peek() == '+' || peek() == '-') ++pos_;
    if (at_end()) return error("EOF while parsing a value");
    const char c = text_[pos_++];
    if (!is_digit(c)) return error("invalid number");
    while (is_digit(peek())) ++pos_;
  }
  JsonNumber n;
  if (!convert) return n;
  if (whole && !overflow) {
    if (!negative) {
      n.kind = JsonNumber::Unsigned;
      n.u = mag;
      return n;
    }
    // Zero is left out because an integer cannot hold the sign of "-0"; it falls through to the
    // float kind. So do integers below -2^63.
    if (mag != 0 && mag <= (std::uint64_t{1} << 63)) {
      n.kind = JsonNumber::Negative;
      // 2^63 has no positive int64 counterpart to negate, so the minimum is named directly.
      n.i =
          mag == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
      return n;
    }
  }
  n.kind = JsonNumber::Float;
  // Converts the original characters, sign included, because `mag` lacks the fraction and exponent
  // and stops growing on overflow.
  n.f = decimal_to_double(text_.substr(start, pos_ - start));
  // JSON has no infinity, so a text such as 1e400 is an error and not a value. One too small for a
  // double passes as zero.
  if (std::isinf(n.f)) return error("number out of range");
  return n;
}

Result<std::uint16_t> JsonReader::hex_escape() {
  if (pos_ + 4 > text_.size()) {
    // Moves to the end so that the error reports where the text ran out.
    pos_ = text_.size();
    return error("EOF while parsing a string");
  }
  std::uint16_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int h = hex_val(text_[pos_ + static_cast<std::size_t>(k)]);
    if (h < 0) ok = false;
    v = static_cast<std::uint16_t>((v << 4) | (h < 0 ? 0 : h));
  }
  pos_ += 4;
  if (!ok) return error("invalid escape");
  return v;
}

// Called with the backslash already eaten. Appends the decoded character to `out` and leaves the
// cursor after the escape, which for a surrogate pair means after both halves.
Result<void> JsonReader::parse_escape(std::string& out) {
  if (at_end()) return error("EOF while parsing a string");
  const char c = text_[pos_++];
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return error("invalid escape");
  }
  auto first = hex_escape();
  if (!first) return Err{first.error()};
  const std::uint16_t n1 = *first;
  // A low surrogate has meaning only as a second half, and one that belongs to a pair is eaten
  // below together with its first half.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return error("lone trailing surrogate in hex escape");
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  if (at_end()) return error("EOF while parsing a string");
  if (text_[pos_] != '\\') return peek_error("unexpected end of hex escape");
  ++pos_;
  if (at_end()) return error("EOF while parsing a string");
  if (text_[pos_] != 'u') return peek_error("unexpected end of hex escape");
  ++pos_;
  auto second = hex_escape();
  if (!second) return Err{second.error()};
  const std::uint16_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return error("lone leading surrogate in hex escape");
  const std::uint32_t cp =
      0x10000u + ((static_cast<std::uint32_t>(n1) - 0xD800u) << 10) + (static_cast<std::uint32_t>(n2) - 0xDC00u);
  append_utf8(out, cp);
  return {};
}

Result<void> JsonReader::parse_string(std::string& out) {
  // Lets callers reuse one string for many keys or skipped values without the old text showing
  // through.
  out.clear();
  for (;;) {
    // Copy the run of plain bytes in one go.
    std::size_t run = pos_;
    while (run < text_.size()) {
      const auto b = static_cast<unsigned char>(text_[run]);
      // Stops at the bytes that need a decision: the closing quote, an escape, a control character
      // or the start of a multi-byte sequence.
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++run;
    }
    out.append(text_.data() + pos_, run - pos_);
    pos_ = run;
    if (at_end()) return error("EOF while parsing a string");
    const auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b == '\\') {
      ++pos_;
      auto r = parse_escape(out);
      if (!r) return r;
      continue;
    }
    if (b < 0x20) {
      ++pos_;
      return error("control character (\\u0000-\\u001F) found while parsing a string");
    }
    char32_t cp;
    // A length of 0 marks a malformed sequence. A valid one is copied byte for byte, so the
    // decoded code point itself is not used.
    const std::size_t len = utf8_decode(text_, pos_, cp);
    if (len == 0) {
      ++pos_;
      return error("invalid unicode code point");
    }
    out.append(text_.data() + pos_, len);
    pos_ += len;
  }
}

// Decodes into the scratch buffer, so a skipped string must pass the same escape and UTF-8 checks
// as one that is kept.
Result<void> JsonReader::skip_string() { return parse_string(scratch_); }

Result<nlohmann::json> JsonReader::parse_value() {
  // Only looks at the byte. The branches eat it themselves, and parse_number needs the sign or
  // first digit unread.
  const int c = skip_ws();
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n': {
      ++pos_;
      auto r = parse_ident("ull");
      if (!r) return Err{r.error()};
      return nlohmann::json(nullptr);
    }
    case 't': {
      ++pos_;
      auto r = parse_ident("rue");
      if (!r) return Err{r.error()};
      return nlohmann::json(true);
    }
    case 'f': {
      ++pos_;
      auto r = parse_ident("alse");
      if (!r) return Err{r.error()};
      return nlohmann::json(false);
    }
    case '"': {
      ++pos_;
      std::string s;
      auto r = parse_string(s);
      if (!r) return Err{r.error()};
      return nlohmann::json(std::move(s));
    }
    case '[': {
      // Enters before eating the bracket, so a nesting error points at the bracket that went too
      // deep.
      auto d = enter();
      if (!d) return Err{d.error()};
      ++pos_;
      nlohmann::json arr = nlohmann::json::array();
      // Works on the array inside `arr` directly; the reference stays good until `arr` is
      // returned.
      auto& vec = arr.get_ref<nlohmann::json::array_t&>();
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return Err{more.error()};
        if (!*more) break;
        auto v = parse_value();
        if (!v) return v;
        vec.push_back(std::move(*v));
      }
      ++pos_;  // ']'
      leave();
      return arr;
    }
    case '{': {
      auto d = enter();
      if (!d) return Err{d.error()};
      ++pos_;
      nlohmann::json obj = nlohmann::json::object();
      auto& map = obj.get_ref<nlohmann::json::object_t&>();
      bool first = true;
      std::string key;
      for (;;) {
        auto more = next_key(first, key);
        if (!more) return Err{more.error()};
        if (!*more) break;
        auto colon = object_colon();
        if (!colon) return Err{colon.error()};
        auto v = parse_value();
        if (!v) return v;
        // The end hint makes insertion cheap when keys arrive in ascending order; other orders
        // still work. A repeated key overwrites the earlier value: {"a":1,"a":2} holds 2.
        map.insert_or_assign(map.end(), std::move(key), std::move(*v));
        key.clear();
      }
      ++pos_;  // '}'
      leave();
      return obj;
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = parse_number();
    if (!n) return Err{n.error()};
    return n->to_value();
  }
  return peek_error("expected value");
}

// Must accept the same structure as parse_value, or a document would be valid or not depending on
// which members a caller reads. Keys are decoded and then overwritten by the next one.
Result<void> JsonReader::skip_value() {
  const int c = skip_ws();
  switch (c) {
    case -1: return peek_error("EOF while parsing a value");
    case 'n': ++pos_; return parse_ident("ull");
    case 't': ++pos_; return parse_ident("rue");
    case 'f': ++pos_; return parse_ident("alse");
    case '"': ++pos_; return skip_string();
    case '[': {
      auto d = enter();
      if (!d) return d;
      ++pos_;
      bool first = true;
      for (;;) {
        auto more = next_element(first);
        if (!more) return Err{more.error()};
        if (!*more) break;
        auto v = skip_value();
        if (!v) return v;
      }
      ++pos_;
      leave();
      return {};
    }
    case '{': {
      auto d = enter();
      if (!d) return d;
      ++pos_;
      bool first = true;
      std::string key;
      for (;;) {
        auto more = next_key(first, key);
        if (!more) return Err{more.error()};
        if (!*more) break;
        auto colon = object_colon();
        if (!colon) return colon;
        auto v = skip_value();
        if (!v) return v;
      }
      ++pos_;
      leave();
      return {};
    }
    default: break;
  }
  if (c == '-' || is_digit(c)) {
    auto n = scan_number(false);
    if (!n) return Err{n.error()};
    return {};
  }
  return peek_error("expected value");
}

Err JsonReader::invalid_type(std::string_view expected) {
  std::string description;
  const int c = peek();
  switch (c) {
    case 'n': {
      ++pos_;
      auto r = parse_ident("ull");
      if (!r) return Err{r.error()};
      description = "null";
      break;
    }
    case 't': {
      ++pos_;
      auto r = parse_ident("rue");
      if (!r) return Err{r.error()};
      description = "boolean `true`";
      break;
    }
    case 'f': {
      ++pos_;
      auto r = parse_ident("alse");
      if (!r) return Err{r.error()};
      description = "boolean `false`";
      break;
    }
    case '"': {
      ++pos_;
      auto r = parse_string(scratch_);
      if (!r) return Err{r.error()};
      description = describe_string(scratch_);
      break;
    }
    // The bracket is not eaten and the contents are not checked, so the position is that of the
    // byte before it.
    case '[': description = "sequence"; break;
    case '{': description = "map"; break;
    default:
      if (c == '-' || is_digit(c)) {
        auto n = parse_number();
        if (!n) return Err{n.error()};
        description = describe_number(*n);
        break;
      }
      if (c == -1) return peek_error("EOF while parsing a value");
      return peek_error("expected value");
  }
  return error(invalid_type_text(description, expected));
}

// Without this check a text such as "1 2" would pass as the value 1.
Result<void> JsonReader::end() {
  if (skip_ws() != -1) return peek_error("trailing characters");
  return {};
}

Result<bool> JsonReader::next_element(bool& first) {
  int c = skip_ws();
  if (c == ']') return false;
  if (c == -1) return peek_error("EOF while parsing a list");
  // No comma is wanted before the first element. For "[,1]" this still gives true, and the element
  // reader then fails on the comma.
  if (first) {
    first = false;
  } else if (c == ',') {
    ++pos_;
    c = skip_ws();
    // The comma has promised an element, so "[1,]" is refused here and not taken as the end of the
    // list.
    if (c == ']') return peek_error("trailing comma");
    if (c == -1) return peek_error("EOF while parsing a value");
  } else {
    return peek_error("expected `,` or `]`");
  }
  return true;
}

Result<void> JsonReader::end_seq() {
  const int c = skip_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  // Looks past the comma to tell the two mistakes apart: with two elements wanted, "[1,2,]" has a
  // trailing comma, while "[1,2,3]" has trailing characters, reported at the 3.
  if (c == ',') {
    ++pos_;
    if (skip_ws() == ']') return peek_error("trailing comma");
    return peek_error("trailing characters");
  }
  if (c == -1) return peek_error("EOF while parsing a list");
  return peek_error("trailing characters");
}

// Overwrites `key` on each member, so a caller must use or move it before the next call. Repeated
// keys are not noticed here; that is left to the caller.
Result<bool> JsonReader::next_key(bool& first, std::string& key) {
  int c = skip_ws();
  if (c == '}') return false;
  if (c == -1) return peek_error("EOF while parsing an object");
  if (first) {
    first = false;
  } else if (c == ',') {
    ++pos_;
    c = skip_ws();
  } else {
    return peek_error("expected `,` or `}`");
  }
  if (c == '"') {
    ++pos_;
    auto r = parse_string(key);
    if (!r) return Err{r.error()};
    return true;
  }
  // Reached only after a comma, since a '}' in first place or right after a value has already
  // returned false.
  if (c == '}') return peek_error("trailing comma");
  if (c == -1) return peek_error("EOF while parsing a value");
  return peek_error("key must be a string");
}

Result<void> JsonReader::object_colon() {
  const int c = skip_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c == -1) return peek_error("EOF while parsing an object");
  return peek_error("expected `:`");
}

// Unlike end_seq, reports any comma as trailing without looking at what follows, and leaves it
// unread.
Result<void> JsonReader::end_map() {
  const int c = skip_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  if (c == ',') return peek_error("trailing comma");
  if (c == -1) return peek_error("EOF while parsing an object");
  return peek_error("trailing characters");
}

Result<nlohmann::json> parse_json(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.parse_value();
  if (!value) return value;
  auto end = reader.end();
  if (!end) return Err{end.error()};
  return value;
}

}  // namespace velmora
