/*
 * Computes the playing position and turns note divisions such as "1/8." into seconds. The position
 * is the stored one plus, while the transport runs, the steady-clock time since it started. A
 * division is trimmed, stripped of its suffix and split at the slash, and its two halves go
 * through a strict float parser; a text that fails a step gives none rather than a partial value.
 * Both public calls on the transport only read it.
 */
#include "engine/dsp/transport_clock.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velmora {

namespace {

// Unicode White_Space on both ends (texts from requests are valid UTF-8;
// any other text is trimmed of ASCII white space only).
std::string_view trim_text(std::string_view s) {
  if (is_valid_utf8(s)) return trim_unicode_ws(s);
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text as one decimal float: an optional sign, digits with an
// optional point (".5" and "5." included), an optional exponent; or the words
// inf, infinity and nan in any letter case. Overflow reads as infinity.
std::optional<float> parse_float_exact(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string word;
  for (std::size_t k = i; k < s.size(); ++k)
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(s[k]))));
  const bool special = word == "inf" || word == "infinity" || word == "nan";
  // strtof alone would accept hexadecimal, leading blanks and trailing text, so the grammar is
  // checked here before the conversion.
  if (!special) {
    std::size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exp_digits;
      if (exp_digits == 0) return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
  }
  // A string_view need not end in NUL, which strtof relies on.
  const std::string copy(s);
  return std::strtof(copy.c_str(), nullptr);
}

}  // namespace

std::optional<float> note_division_seconds(float tempo, std::string_view text) {
  std::string_view t = trim_text(text);
  float factor = 1.0f;
  // A final point is taken as the suffix, not as part of the divisor: "1/8." at tempo 120 gives
  // 0.5 x 0.125 x 1.5 = 0.09375 s.
  if (!t.empty() && t.back() == '.') {
    factor = 1.5f;
    t.remove_suffix(1);
  } else if (!t.empty() && t.back() == 't') {
    factor = 0.6666667f;
    t.remove_suffix(1);
  }
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = t.find('/', from);
    pieces.push_back(t.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  // "4" gives one piece and "1/2/3" three; both are refused.
  if (pieces.size() != 2) return std::nullopt;
  const auto a = parse_float_exact(pieces[0]);
  const auto b = parse_float_exact(pieces[1]);
  if (!a || !b) return std::nullopt;
  // The negated comparisons also refuse NaN, which parse_float_exact() lets in; negative numbers
  // pass.
  if (!(std::fabs(*a) >= 1e-6f) || !(std::fabs(*b) >= 1e-6f)) return std::nullopt;
  const float beat = 60.0f / std::max(tempo, 1.0f);
  return beat * (*a / *b) * factor;
}

float transport_position(const TransportState& transport) {
  float pos = transport.stored_pos.get();
  if (transport.running.load()) {
    auto started = transport.started_at.get();
    if (started) {
      // A start instant still ahead adds nothing, so the position does not fall below the stored
      // one.
      auto now = std::chrono::steady_clock::now();
      if (now > *started) pos += std::chrono::duration<float>(now - *started).count();
    }
  }
  return pos;
}

std::optional<float> parse_note_division(const TransportState& transport, std::string_view text) {
  return note_division_seconds(transport.tempo.get(), text);
}

}  // namespace velmora
