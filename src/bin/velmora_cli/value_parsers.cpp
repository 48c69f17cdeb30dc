/*
 * Turns option texts into request values, makes random draws and reads JSON under a nesting limit.
 * The number and boolean parsers test for blank text first, then trim, then convert; a comma sends
 * the number parsers to a range, whose two ends are parsed separately and handed to a draw. These
 * draws and the name suffix share one generator per thread, so a draw in one place shifts what
 * later ones on that thread get. Bad input comes back as an error result, while the typed JSON
 * conversion has no error result and ends by keeping the text itself.
 */
#include "bin/velmora_cli/value_parsers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "bin/velmora_cli/grammar.hpp"

namespace velmora::cli {

namespace {

bool is_blank(const OptionText& t) { return !t || trim_white(*t).empty(); }

// Accepts the ends in either order, so "5,1" draws like "1,5". NaN must be refused before min and
// max, because it has no order and would make their result meaningless.
velmora::Result<float> draw_float(float a, float b, const std::string& text) {
  if (!std::isfinite(a) || !std::isfinite(b)) return velmora::err("Range '" + text + "' needs finite ends");
  const float lo = std::min(a, b), hi = std::max(a, b);
  // Two finite ends can still be further apart than a float can hold: -3e38 and 3e38 differ by
  // 6e38, which overflows to infinity.
  if (!std::isfinite(hi - lo)) return velmora::err("Range '" + text + "' is too wide");
  if (lo == hi) return lo;
  // The shift leaves 53 bits, which a double holds exactly. Dividing by 2^53 - 1 instead of 2^53
  // lets the largest draw reach 1, so the upper end is a possible result.
  const double u = static_cast<double>(client_rng()() >> 11) * (1.0 / 9007199254740991.0);  // [0, 1]
  float v = static_cast<float>(static_cast<double>(lo) + (static_cast<double>(hi) - lo) * u);
  // Guards the promised bounds against rounding in the interpolation and in the step back to
  // float.
  return std::clamp(v, lo, hi);
}

// Shared part of the two float parsers: `trimmed` is neither empty nor blank.
velmora::Result<std::pair<float, std::optional<std::string>>> float_or_range(std::string_view trimmed) {
  const std::string text(trimmed);
  const auto comma = trimmed.find(',');
  if (comma == std::string_view::npos) {
    auto v = parse_float_text(trimmed);
    if (!v) return velmora::err("Expected number for '" + text + "'");
    return std::pair<float, std::optional<std::string>>{*v, std::nullopt};
  }
  auto a = parse_float_text(trim_white(trimmed.substr(0, comma)));
  auto b = parse_float_text(trim_white(trimmed.substr(comma + 1)));
  if (!a || !b) return velmora::err("Invalid range '" + text + "'");
  auto drawn = draw_float(*a, *b, text);
  if (!drawn) return velmora::err(drawn.error());
  // The range text is rebuilt from the parsed ends, lower one first, so it can differ from what
  // was typed in order, spacing and number format.
  const float lo = std::min(*a, *b), hi = std::max(*a, *b);
  return std::pair<float, std::optional<std::string>>{*drawn, plain_decimal_text(lo) + "," + plain_decimal_text(hi)};
}

// Takes an optional sign and then ASCII digits up to the end; a lone sign, an inner space or a
// decimal point gives no value, and so does a number outside 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view t) {
  std::size_t i = 0;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    i = 1;
  }
  if (i >= t.size()) return std::nullopt;
  std::uint64_t mag = 0;
  const std::uint64_t limit = neg ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(t[i] - '0');
    // Tests before multiplying, so the magnitude cannot overflow. For positive numbers, with
    // 922337203685477580 read so far, a next digit 7 passes and an 8 is refused, as (limit - 8) /
    // 10 is one less than that.
    if (mag > (limit - d) / 10) return std::nullopt;
    mag = mag * 10 + d;
  }
  // The smallest value has no positive counterpart in int64, so it is returned directly instead of
  // being negated.
  if (neg)
    return mag == 9223372036854775808ull ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
  return static_cast<std::int64_t>(mag);
}

// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string_view trim_white_start(std::string_view s) { return trim_unicode_ws_start(s); }

std::string_view trim_white(std::string_view s) { return trim_unicode_ws(s); }

// An empty fallback makes blank text a success that holds no value, which callers must tell apart
// from an error.
velmora::Result<std::optional<float>> parse_float_or_range(const OptionText& text, std::optional<float> fallback) {
  if (is_blank(text)) return fallback;
  auto r = float_or_range(trim_white(*text));
  if (!r) return velmora::err(r.error());
  return std::optional<float>(r->first);
}

velmora::Result<FloatWithExpr> parse_float_with_expr(const OptionText& text, float fallback) {
  if (is_blank(text)) return FloatWithExpr{fallback, std::nullopt};
  auto r = float_or_range(trim_white(*text));
  if (!r) return velmora::err(r.error());
  return FloatWithExpr{r->first, std::move(r->second)};
}

// Both ends of a range can be drawn, and "3,3" gives 3. A second comma is an error, because
// "1,2,3" leaves "2,3" as the upper end and a comma is not a digit.
velmora::Result<std::optional<std::int64_t>> parse_int_or_range(const OptionText& text) {
  if (is_blank(text)) return std::optional<std::int64_t>{};
  const std::string_view trimmed = trim_white(*text);
  const std::string shown(trimmed);
  const auto comma = trimmed.find(',');
  if (comma == std::string_view::npos) {
    auto v = parse_i64(trimmed);
    if (!v) return velmora::err("Expected integer for '" + shown + "'");
    return std::optional<std::int64_t>(*v);
  }
  auto a = parse_i64(trim_white(trimmed.substr(0, comma)));
  auto b = parse_i64(trim_white(trimmed.substr(comma + 1)));
  if (!a || !b) return velmora::err("Invalid int range '" + shown + "'");
  // The distribution requires its first bound not to exceed its second, hence the ordering here.
  std::uniform_int_distribution<std::int64_t> dist(std::min(*a, *b), std::max(*a, *b));
  return std::optional<std::int64_t>(dist(client_rng()));
}

velmora::Result<std::optional<bool>> parse_bool_text(const OptionText& text) {
  if (is_blank(text)) return std::optional<bool>{};
  const std::string w = ascii_lower(trim_white(*text));
  if (w == "1" || w == "true" || w == "yes" || w == "on") return std::optional<bool>(true);
  if (w == "0" || w == "false" || w == "no" || w == "off") return std::optional<bool>(false);
  return velmora::err("Expected bool for '" + *text + "'");
}

// The order of the attempts decides the type: "1" becomes an integer, not a boolean, and an
// integer too large for 64 bits goes on to the floating-point attempt. The text is not trimmed
// here, so a string result keeps its outer spaces.
nlohmann::json typed_json_value(std::string_view text) {
  if (auto i = parse_i64(text)) return *i;
  if (auto d = parse_double_text(text)) {
    if (!std::isfinite(*d)) return nullptr;
    return *d;
  }
  const std::string lower = ascii_lower(text);
  if (lower == "true") return true;
  if (lower == "false") return false;
  return std::string(text);
}

std::vector<std::string> split_comma_list(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    // Without a further comma the count is npos, so this takes the whole rest. For "a, ,b," the
    // pieces are "a", "", "b" and "", and the list becomes "a", "b".
    const auto piece = trim_white(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// Each thread seeds its own engine on first use, so no lock is needed as long as the reference
// stays on the thread that asked for it.
std::mt19937_64& client_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::random_device dev;
    std::seed_seq seq{dev(), dev(), dev(), dev(), dev(), dev(), dev(), dev()};
    return std::mt19937_64(seq);
  }();
  return rng;
}

// Gives six characters. Folding capitals after the draw makes each letter twice as likely as each
// digit: 2 in 62 against 1 in 62.
std::string sample_lower_alnum(std::mt19937_64& rng) {
  static constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uniform_int_distribution<std::size_t> dist(0, kAlnum.size() - 1);
  std::string out;
  for (int i = 0; i < 6; ++i) {
    char c = kAlnum[dist(rng)];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out += c;
  }
  return out;
}

std::string random_name_suffix() { return sample_lower_alnum(client_rng()); }

nlohmann::json float_json(float value) {
  if (!std::isfinite(value)) return nullptr;
  return static_cast<double>(value);
}

namespace {

// Counts nesting while the reader walks the text; stops it past the bound.
struct DepthCheck : nlohmann::json_sax<nlohmann::json> {
  // `depth` counts the containers open now. With a bound of 1, "[1]" passes and "[[1]]" stops at
  // its second bracket; a bound of 0 admits only plain values.
  std::size_t depth = 0, max_depth;
  bool too_deep = false;
  std::string error;
  explicit DepthCheck(std::size_t m) : max_depth(m) {}
  bool open() {
    if (++depth > max_depth) {
      too_deep = true;
      return false;
    }
    return true;
  }
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return open(); }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // The library starts its messages with a bracketed exception name and id; the part after the
    // first "] " is what users see.
    const auto close = what.find("] ");
    error = close == std::string::npos ? what : what.substr(close + 2);
    return false;
  }
};

}  // namespace

// Reads the text twice: the first pass checks syntax and depth without building a value, and the
// tree is built only once both hold.
velmora::Result<nlohmann::json> read_json_bounded(std::string_view text, std::size_t max_depth) {
  DepthCheck check(max_depth);
  const bool ok = nlohmann::json::sax_parse(text, &check);
  // Must come before the test of `ok`: stopping at the bound also makes the pass fail, but without
  // a call to parse_error, so the message would become the general one.
  if (check.too_deep) return velmora::err("nesting deeper than " + std::to_string(max_depth) + " levels");
  if (!ok) return velmora::err(check.error.empty() ? std::string("invalid JSON") : check.error);
  return nlohmann::json::parse(text);
}

}  // namespace velmora::cli
