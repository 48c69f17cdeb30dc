/*
 * Rewrites texts in a request value that stand for numbers or ranges. Rewriter walks the JSON tree
 * in place and picks a rule for each text from its key or position; rewrite_text then parses it,
 * draws from a range, and may queue a companion entry, which the enclosing object takes in once
 * that member is done. rewrite_member_text applies the same step to a single text held outside a
 * tree. Draws come from the generator passed in, so the order of visits decides which text gets
 * which draw.
 */
#include "engine/protocol/range_values.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {

namespace {

// Whether a text under this place may become a number.
enum class TextRule { Convert, Keep };

TextRule rule_for_field(std::size_t field) {
  // Covers unknown keys and, in an array request, positions past the last field.
  if (field >= kCommandFieldCount) return TextRule::Convert;
  switch (kCommandFieldKinds[field]) {
    case CommandFieldKind::f32:
    case CommandFieldKind::u8:
    case CommandFieldKind::u16:
    case CommandFieldKind::u32:
    case CommandFieldKind::u64:
    case CommandFieldKind::usize: return TextRule::Convert;
    default: return TextRule::Keep;
  }
}

TextRule rule_for_key(std::string_view key) { return rule_for_field(command_field_from_key(key)); }

// Two keys can share a companion: pitch and semitones both use pitch_expr. If both hold ranges,
// the first one visited sets it.
std::optional<std::string_view> companion_of(std::string_view key) {
  if (key == "pan") return std::string_view("pan_expr");
  if (key == "pitch" || key == "semitones") return std::string_view("pitch_expr");
  if (key == "volume") return std::string_view("volume_expr");
  if (key == "fadein") return std::string_view("fadein_expr");
  if (key == "interval" || key == "repeat_delay") return std::string_view("repeat_delay_expr");
  return std::nullopt;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Non-negative numbers are stored as unsigned, as nlohmann's own parser does, so a drawn 3 has the
// same JSON type as a parsed 3.
nlohmann::json integer_value(std::int64_t v) {
  if (v >= 0) return nlohmann::json(static_cast<std::uint64_t>(v));
  return nlohmann::json(v);
}

// Casting a double outside the 64-bit range is undefined, so the ends are tested first. The upper
// test is against 2^63, since the largest int64 has no exact double. Callers pass finite values
// only.
std::int64_t clamp_to_i64(double whole) {
  if (whole <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  if (whole >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(whole);
}

std::int64_t draw_integer(std::int64_t lo, std::int64_t hi, RangeRng& rng) {
  // Unsigned arithmetic wraps where a signed difference could overflow. For -2 to 3 the span is 5,
  // and an offset of 0 to 5 added to lo gives every value, both ends included.
  const std::uint64_t span = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  std::uint64_t offset;
  if (span == std::numeric_limits<std::uint64_t>::max()) {
    offset = rng();
  } else {
    offset = std::uniform_int_distribution<std::uint64_t>(0, span)(rng);
  }
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + offset);
}

// Uniform on [lo, hi], both ends included; nullopt when hi - lo overflows.
std::optional<double> draw_float(double lo, double hi, RangeRng& rng) {
  const double width = hi - lo;
  if (!std::isfinite(width)) return std::nullopt;
  // 2^53 - 1 and every smaller k are exact as doubles, so u runs from exactly 0 to exactly 1 and
  // hi itself can be drawn.
  constexpr std::uint64_t kSteps = (std::uint64_t{1} << 53) - 1;
  const std::uint64_t k = std::uniform_int_distribution<std::uint64_t>(0, kSteps)(rng);
  const double u = static_cast<double>(k) / static_cast<double>(kSteps);
  double v = lo + u * width;
  // Rounding in lo + u * width can land just outside the range.
  if (v < lo) v = lo;
  if (v > hi) v = hi;
  return v;
}

// The rewritten value of a text under `key` (nothing when it stays text),
// adding the companion entry to `extra` when one is due.
std::optional<nlohmann::json> rewrite_text(std::string_view s, std::optional<std::string_view> key, TextRule rule,
                                           RangeRng& rng, std::vector<std::pair<std::string, std::string>>& extra) {
  // Keeps expression texts as written under any key, unknown ones too; otherwise a companion such
  // as "1,3" would itself be drawn from.
  if (key && ends_with(*key, "_expr")) return std::nullopt;
  if (rule == TextRule::Keep) return std::nullopt;
  const std::string_view trimmed = trim_unicode_ws(s);
  if (trimmed.empty()) return std::nullopt;
  const std::size_t comma = trimmed.find(',');
  if (comma == std::string_view::npos) {
    auto x = parse_decimal_float(trimmed);
    // A lone number becomes a double even when whole. The words inf and nan parse but stay text,
    // as JSON has no number for them.
    if (x && std::isfinite(*x)) return nlohmann::json(*x);
    return std::nullopt;
  }
  auto a = parse_decimal_float(trim_unicode_ws(trimmed.substr(0, comma)));
  // Only the first comma splits, so "1,2,3" leaves "2,3" here, which does not parse, and the text
  // stays.
  auto b = parse_decimal_float(trim_unicode_ws(trimmed.substr(comma + 1)));
  if (!a || !b) return std::nullopt;
  if (!std::isfinite(*a) || !std::isfinite(*b)) return std::nullopt;
  // The ends may come in either order: "3,1" draws from 1 to 3.
  const double lo = std::min(*a, *b);
  const double hi = std::max(*a, *b);
  nlohmann::json v;
  // Whole ends draw a whole number, so "1,3" gives 1, 2 or 3, and "1.0,3.0" does the same; "1,3.5"
  // can give any fraction between.
  if (std::trunc(lo) == lo && std::trunc(hi) == hi) {
    v = integer_value(draw_integer(clamp_to_i64(lo), clamp_to_i64(hi), rng));
  } else {
    auto drawn = draw_float(lo, hi, rng);
    if (!drawn) return std::nullopt;
    v = nlohmann::json(*drawn);
  }
  if (key) {
    if (auto companion = companion_of(*key)) {
      // Holds the sorted ends, not the drawn number, so a later draw has the full range again.
      extra.emplace_back(std::string(*companion), plain_decimal_text(lo) + "," + plain_decimal_text(hi));
    }
  }
  return v;
}

struct Rewriter {
  RangeRng& rng;

  // Rewrites a text in place; adds the companion entry when one is due.
  void text(nlohmann::json& v, std::optional<std::string_view> key, TextRule rule,
            std::vector<std::pair<std::string, std::string>>& extra) {
    auto replaced = rewrite_text(v.get_ref<const std::string&>(), key, rule, rng, extra);
    if (replaced) v = std::move(*replaced);
  }

  // `inherited` is the rule for texts directly inside an array.
  void value(nlohmann::json& v, std::optional<std::string_view> key, TextRule inherited, bool outermost,
             std::vector<std::pair<std::string, std::string>>& extra) {
    switch (v.type()) {
      case nlohmann::json::value_t::string: text(v, key, key ? rule_for_key(*key) : inherited, extra); return;
      case nlohmann::json::value_t::array: {
        // Elements have no key of their own and take the rule of the key holding the array. A
        // range among them is drawn but leaves no companion.
        const TextRule element_rule = key ? rule_for_key(*key) : inherited;
        std::vector<std::pair<std::string, std::string>> dropped;
        auto& arr = v.get_ref<nlohmann::json::array_t&>();
        for (std::size_t i = 0; i < arr.size(); ++i) {
          // A request given as an array fills fields by position.
          const TextRule rule = outermost ? rule_for_field(i) : element_rule;
          value(arr[i], std::nullopt, rule, false, dropped);
          dropped.clear();
        }
        return;
      }
      case nlohmann::json::value_t::object: {
        auto& obj = v.get_ref<nlohmann::json::object_t&>();
        std::vector<std::pair<std::string, std::string>> member_extra;
        // Members are visited in ascending key order. A companion inserted
        // here sorts after its base key and is an "_expr" text, which the loop
        // leaves alone when it reaches it; one the request gives itself is
        // either there already or replaces it, so the request's own wins.
        for (auto it = obj.begin(); it != obj.end(); ++it) {
          member_extra.clear();
          // The rule passed here has no effect, because value looks up the rule itself when a key
          // is given. The key view stays valid during inserts, since map nodes do not move.
          value(it->second, std::string_view(it->first), TextRule::Convert, false, member_extra);
          for (auto& [k, text] : member_extra) {
            if (obj.find(k) == obj.end()) obj.emplace(k, nlohmann::json(std::move(text)));
          }
        }
        return;
      }
      default: return;
    }
  }
};

}  // namespace

// Checks the grammar by hand and leaves the conversion to decimal_to_double, so forms such as
// "0x10" or "1 " are refused before it runs.
std::optional<double> parse_decimal_float(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++frac_digits;
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, "." and "-" do not.
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // Passes the whole text, because body has lost its sign.
  return decimal_to_double(text);
}

RangeExpansion expand_range_values(nlohmann::json value, std::optional<std::string_view> key, RangeRng& rng) {
  RangeExpansion out;
  Rewriter rw{rng};
  // Without a key the value is the request itself, so a top-level array is read by field position.
  // With a key, companions go back in extra, as only the caller holds the enclosing object.
  rw.value(value, key, TextRule::Convert, !key.has_value(), out.extra);
  out.value = std::move(value);
  return out;
}

std::optional<nlohmann::json> rewrite_member_text(std::string_view text, std::string_view key, std::size_t field,
                                                  RangeRng& rng,
                                                  std::vector<std::pair<std::string, std::string>>& extra) {
  return rewrite_text(text, key, rule_for_field(field), rng, extra);
}

nlohmann::json expand_range_values(nlohmann::json value) {
  return expand_range_values(std::move(value), std::nullopt, thread_range_rng()).value;
}

RangeRng& thread_range_rng() {
  // One generator per thread needs no lock, but code that may resume on another thread must fetch
  // it again rather than keep the reference.
  thread_local RangeRng rng{std::random_device{}()};
  return rng;
}

}  // namespace velmora
