/*
 * Strips Unicode white space from both ends of UTF-8 text, looking only at the bytes near each
 * end. The prefix and suffix functions isolate one character, check its byte pattern, decode it
 * and return its length if it is a space; trimming repeats each until it returns 0. A malformed or
 * cut-off sequence counts as non-space, so trimming stops there.
 */
#include "engine/command/unicode_space.hpp"

#include <cstdint>

namespace velmora {

namespace {

bool is_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the (well-formed) sequence of `len` bytes at p.
std::uint32_t decode(const unsigned char* p, std::size_t len) {
  switch (len) {
    case 1:
      return p[0];
    case 2:
      return ((p[0] & 0x1Fu) << 6) | (p[1] & 0x3Fu);
    case 3:
      return ((p[0] & 0x0Fu) << 12) | ((p[1] & 0x3Fu) << 6) | (p[2] & 0x3Fu);
    default:
      return 0xFFFFFFFFu;
  }
}

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::size_t unicode_space_prefix(std::string_view text) {
  if (text.empty()) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  // Four-byte leads get length 0, since every code point in is_space fits in three bytes.
  std::size_t len = p[0] < 0x80 ? 1 : (p[0] & 0xE0) == 0xC0 ? 2 : (p[0] & 0xF0) == 0xE0 ? 3 : 0;
  if (len == 0 || len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if (!continuation(p[k])) return 0;
  }
  return is_space(decode(p, len)) ? len : 0;
}

std::size_t unicode_space_suffix(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t len = 1; len <= 3 && len <= n; ++len) {
    const unsigned char lead = p[n - len];
    // Steps back over at most two continuation bytes to the lead: in E3 80 80 (U+3000) both 80s
    // are skipped and E3 matches at len 3.
    if (len < 3 && continuation(lead)) continue;
    const bool ok = (len == 1 && lead < 0x80) || (len == 2 && (lead & 0xE0) == 0xC0) ||
                    (len == 3 && (lead & 0xF0) == 0xE0);
    if (!ok) return 0;
    return is_space(decode(p + n - len, len)) ? len : 0;
  }
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t k = unicode_space_prefix(text)) text.remove_prefix(k);
  while (std::size_t k = unicode_space_suffix(text)) text.remove_suffix(k);
  return text;
}

}  // namespace velmora
