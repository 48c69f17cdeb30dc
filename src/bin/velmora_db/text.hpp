#pragma once
// Text helpers of the lookup tool: the white space set, trimming and
// splitting over UTF-8, UTF-8 validation, ASCII normalization and full
// Unicode lower-casing.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::db {

// The white space set: every code point with the Unicode White_Space
// property, as inclusive ranges. Everything else about white space (the
// byte tests, the regular-expression class) is derived from this table.
struct CodePointRange {
  char32_t first;
  char32_t last;
};
inline constexpr CodePointRange kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

constexpr bool is_white_space(char32_t c) {
  for (const auto& r : kWhiteSpace) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// The regular-expression character class (RE2 syntax) that matches exactly
// the white space set, e.g. "[\x{9}-\x{D}\x{20}...]".
std::string white_space_class();

namespace detail {
// Per byte: 1 for an ASCII white space byte, 2 for a lead byte that may
// start a non-ASCII white space character (C2, E1, E2, E3), else 0.
struct ByteClasses {
  unsigned char of[256] = {};
  constexpr ByteClasses() {
    for (unsigned b = 0; b < 0x80; ++b) of[b] = is_white_space(b) ? 1 : 0;
    for (const auto& r : kWhiteSpace) {
      for (char32_t c = r.first; c <= r.last; ++c) {
        if (c >= 0x80 && c < 0x800) of[0xC0 | (c >> 6)] = 2;
        if (c >= 0x800 && c < 0x10000) of[0xE0 | (c >> 12)] = 2;
      }
    }
  }
};
inline constexpr ByteClasses kByteClasses{};
// Per byte: what normalization keeps of it (a-z, 0-9), else 0.
struct NormalizedBytes {
  char of[256] = {};
  constexpr NormalizedBytes() {
    for (int b = '0'; b <= '9'; ++b) of[b] = static_cast<char>(b);
    for (int b = 'a'; b <= 'z'; ++b) of[b] = static_cast<char>(b);
    for (int b = 'A'; b <= 'Z'; ++b) of[b] = static_cast<char>(b - 'A' + 'a');
  }
};
inline constexpr NormalizedBytes kNormalized{};
// Per byte: true for a-z and 0-9, the bytes that normalization keeps as they are.
struct PlainWordBytes {
  bool of[256] = {};
  constexpr PlainWordBytes() {
    for (int b = '0'; b <= '9'; ++b) of[b] = true;
    for (int b = 'a'; b <= 'z'; ++b) of[b] = true;
  }
};
inline constexpr PlainWordBytes kPlainWordByte{};

// Per byte of w, 0x80 where the byte lies in [lo, hi] (both below 0x80) and
// is itself below 0x80; no carry crosses bytes since the high bits are
// cleared before adding.
constexpr std::uint64_t bytes_in_range(std::uint64_t w, unsigned char lo, unsigned char hi) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  const std::uint64_t low7 = w & ~kHigh;
  const std::uint64_t at_least_lo = low7 + kOnes * (0x80u - lo);
  const std::uint64_t above_hi = low7 + kOnes * (0x7Fu - hi);
  return at_least_lo & ~above_hi & ~w & kHigh;
}
}  // namespace detail

// How many bytes from the start of [p, p + len) are a-z or 0-9; eight bytes
// are tested at once.
inline std::size_t plain_word_run(const char* p, std::size_t len) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen at a time: x <= k for unsigned bytes when nothing is left of
  // x - k, saturated.
  const __m128i zero = _mm_setzero_si128();
  for (; len - i >= 16; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i letter = _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('a')), _mm_set1_epi8(25));
    const __m128i digit = _mm_subs_epu8(_mm_sub_epi8(v, _mm_set1_epi8('0')), _mm_set1_epi8(9));
    const __m128i plain = _mm_or_si128(_mm_cmpeq_epi8(letter, zero), _mm_cmpeq_epi8(digit, zero));
    const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(plain)) & 0xFFFFu;
    if (other != 0) return i + static_cast<unsigned>(__builtin_ctz(other));
  }
#endif
  while (len - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    const std::uint64_t plain = detail::bytes_in_range(w, 'a', 'z') | detail::bytes_in_range(w, '0', '9');
    const std::uint64_t other = ~plain & 0x8080808080808080ull;
    if (other != 0) return i + static_cast<std::size_t>(__builtin_ctzll(other)) / 8;  // little-endian
    i += 8;
  }
  while (i < len && detail::kPlainWordByte.of[static_cast<unsigned char>(p[i])]) ++i;
  return i;
}

namespace detail {
std::size_t white_space_at_slow(std::string_view s, std::size_t i);
std::size_t white_space_before_slow(std::string_view s, std::size_t end);
}  // namespace detail

// Length in bytes of the white space character that starts at byte i of s,
// or 0 when none starts there. s must be valid UTF-8.
inline std::size_t white_space_at(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const unsigned char cls = detail::kByteClasses.of[static_cast<unsigned char>(s[i])];
  if (cls != 2) return cls;
  return detail::white_space_at_slow(s, i);
}
// Length in bytes of the white space character that ends just before byte
// end of s, or 0 when none ends there. s must be valid UTF-8.
inline std::size_t white_space_before(std::string_view s, std::size_t end) {
  if (end == 0 || end > s.size()) return 0;
  const auto last = static_cast<unsigned char>(s[end - 1]);
  if (last < 0x80) return detail::kByteClasses.of[last];
  return detail::white_space_before_slow(s, end);
}

// s without white space at either end.
inline std::string_view trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  std::size_t w;
  while (b < e && (w = white_space_at(s, b)) != 0) b += w;
  while (e > b && (w = white_space_before(s, e)) != 0) e -= w;
  return s.substr(b, e - b);
}

// Calls fn(piece) for every piece of s cut at runs of white space, in order,
// empty pieces left out. fn returns true to stop early; the function returns
// true when it was stopped.
template <class Fn>
bool for_each_piece(std::string_view s, Fn&& fn) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    std::size_t w;
    while (i < n && (w = white_space_at(s, i)) != 0) i += w;
    if (i >= n) break;
    std::size_t start = i;
    while (i < n && white_space_at(s, i) == 0) ++i;
    if (fn(s.substr(start, i - start))) return true;
  }
  return false;
}

std::vector<std::string_view> split_white_space(std::string_view s);

// is_valid_utf8 is the shared one (base/utf8.hpp): no overlong forms, no
// surrogates, nothing above U+10FFFF, no truncated sequence.
using velmora::is_valid_utf8;

// Keeps the ASCII letters and digits of s in order, A-Z turned into a-z.
std::string normalize_token(std::string_view s);
// Same, appended to out (which is not cleared).
void append_normalized(std::string_view s, std::string& out);
// Same, written into buf (grown when too small, never shrunk); the result
// views buf.
std::string_view normalize_into(std::string_view s, std::string& buf);

// s with the full Unicode lower-case mapping applied (language-independent,
// so "İ" becomes "i" plus a combining dot and a final capital sigma becomes
// "ς"). s must be valid UTF-8.
std::string to_lower_full(std::string_view s);
// Same, written into out (its previous content replaced, its storage reused).
void assign_lower_full(std::string_view s, std::string& out);

// True when haystack holds needle as a contiguous run (always true for an
// empty needle).
inline bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace velmora::db
