#include "bin/velmora_db/text.hpp"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace velmora::db {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

std::string white_space_class() {
  std::string out = "[";
  char buf[32];
  for (const auto& r : kWhiteSpace) {
    if (r.first == r.last) {
      std::snprintf(buf, sizeof buf, "\\x{%X}", static_cast<unsigned>(r.first));
    } else {
      std::snprintf(buf, sizeof buf, "\\x{%X}-\\x{%X}", static_cast<unsigned>(r.first), static_cast<unsigned>(r.last));
    }
    out += buf;
  }
  out += "]";
  return out;
}

namespace detail {

std::size_t white_space_at_slow(std::string_view s, std::size_t i) {
  char32_t c;
  const std::size_t len = utf8_decode(s, i, c);
  return len != 0 && is_white_space(c) ? len : 0;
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
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())), sink, nullptr, status);
  if (U_FAILURE(status)) {
    // Only reachable on invalid input or exhausted memory; keep the text as
    // it is rather than lose it.
    out.assign(s);
  }
}

}  // namespace velmora::db
