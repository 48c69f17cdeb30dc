#include "bin/velmora_db/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace velmora::db {

namespace {

// Decodes the character that starts at byte i of valid UTF-8 text; sets len.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  auto cont = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) & 0x3F : 0;
  };
  if (b0 < 0xE0) {
    len = 2;
    return (char32_t(b0 & 0x1F) << 6) | cont(1);
  }
  if (b0 < 0xF0) {
    len = 3;
    return (char32_t(b0 & 0x0F) << 12) | (char32_t(cont(1)) << 6) | cont(2);
  }
  len = 4;
  return (char32_t(b0 & 0x07) << 18) | (char32_t(cont(1)) << 12) | (char32_t(cont(2)) << 6) | cont(3);
}

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string white_space_class() {
  std::string out = "[";
  char buf[32];
  for (const auto& r : kWhiteSpace) {
    if (r.first == r.last) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r.first));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(r.first),
                    static_cast<unsigned>(r.last));
    }
    out += buf;
  }
  out += "]";
  return out;
}

namespace detail {

std::size_t white_space_at_slow(std::string_view s, std::size_t i) {
  std::size_t len = 0;
  const char32_t c = decode_at(s, i, len);
  return is_white_space(c) && i + len <= s.size() ? len : 0;
}

std::size_t white_space_before_slow(std::string_view s, std::size_t end) {
  // Walk back to the lead byte of the character that ends at end.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(s[start]))) --start;
  const std::size_t w = white_space_at(s, start);
  return (w != 0 && start + w == end) ? w : 0;
}

}  // namespace detail

std::vector<std::string_view> split_white_space(std::string_view s) {
  std::vector<std::string_view> out;
  for_each_piece(s, [&](std::string_view p) {
    out.push_back(p);
    return false;
  });
  return out;
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs are checked eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) lo = 0xA0;       // no overlong forms
      else if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) lo = 0x90;       // no overlong forms
      else if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (p[i + 1] < lo || p[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if (!is_continuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

void append_normalized(std::string_view s, std::string& out) {
  const std::size_t old = out.size();
  out.resize(old + s.size());
  char* p = out.data() + old;
  for (char ch : s) {
    const char c = detail::kNormalized.of[static_cast<unsigned char>(ch)];
    if (c != 0) *p++ = c;
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string_view normalize_into(std::string_view s, std::string& buf) {
  if (buf.size() < s.size()) buf.resize(s.size());
  char* const begin = buf.data();
  char* p = begin;
  for (char ch : s) {
    const char c = detail::kNormalized.of[static_cast<unsigned char>(ch)];
    if (c != 0) *p++ = c;
  }
  return std::string_view(begin, static_cast<std::size_t>(p - begin));
}

std::string normalize_token(std::string_view s) {
  std::string out;
  append_normalized(s, out);
  return out;
}

std::string to_lower_full(std::string_view s) {
  std::string out;
  assign_lower_full(s, out);
  return out;
}

void assign_lower_full(std::string_view s, std::string& out) {
  // ASCII text is lower-cased here in one pass; the first byte above 0x7F
  // hands the whole text to ICU.
  out.resize(s.size());
  char* o = out.data();
  bool ascii = true;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char ch = s[i];
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
    o[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
  }
  if (ascii) return;
  out.clear();
  // The root locale ("") gives the language-independent mapping, with the
  // final-sigma rule applied in context.
  UErrorCode status = U_ZERO_ERROR;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(s.size()));
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) {
    // Only reachable on invalid input or exhausted memory; keep the text as
    // it is rather than lose it.
    out.assign(s);
  }
}

}  // namespace velmora::db
