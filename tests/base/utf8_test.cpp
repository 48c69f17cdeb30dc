// The shared UTF-8 decoder and encoder: what each byte sequence decodes to,
// where the first invalid byte stands, and the encoder's round trip.
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8Decode, SequenceTable) {
  struct Case {
    std::string bytes;
    std::size_t len;  // 0: not a well-formed sequence
    char32_t cp;
  } cases[] = {
      {"A", 1, U'A'},
      {std::string(1, '\0'), 1, 0},
      {"\x7f", 1, 0x7F},
      {"\xc2\x80", 2, 0x80},
      {"\xdf\xbf", 2, 0x7FF},
      {"\xe0\xa0\x80", 3, 0x800},
      {"\xed\x9f\xbf", 3, 0xD7FF},
      {"\xee\x80\x80", 3, 0xE000},
      {"\xef\xbf\xbf", 3, 0xFFFF},
      {"\xf0\x90\x80\x80", 4, 0x10000},
      {"\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
      {"\xc3\xa9tail", 2, 0xE9},  // only the first sequence is read
      {"\x80", 0, 0},             // lone continuation
      {"\xc0\x80", 0, 0},         // overlong two bytes
      {"\xc1\xbf", 0, 0},
      {"\xe0\x9f\xbf", 0, 0},      // overlong three bytes
      {"\xf0\x8f\xbf\xbf", 0, 0},  // overlong four bytes
      {"\xed\xa0\x80", 0, 0},      // surrogates
      {"\xed\xbf\xbf", 0, 0},
      {"\xf4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xf5\x80\x80\x80", 0, 0},
      {"\xf8\x88\x80\x80\x80", 0, 0},  // five-byte form
      {"\xff", 0, 0},
      {"\xc3", 0, 0},  // truncated
      {"\xe2\x82", 0, 0},
      {"\xf0\x9f\x8e", 0, 0},
      {"\xc3(", 0, 0},  // continuation missing
      {"\xe2(\xac", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0xFFFFFFFF;
    EXPECT_EQ(utf8_decode(c.bytes, 0, cp), c.len) << testing::PrintToString(c.bytes);
    if (c.len != 0) {
      EXPECT_EQ(static_cast<std::uint32_t>(cp), static_cast<std::uint32_t>(c.cp)) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(is_valid_utf8(c.bytes), c.len != 0) << testing::PrintToString(c.bytes);
  }
}

TEST(Utf8Decode, ReadsAtAnOffsetWithoutPassingTheEnd) {
  const std::string s = "ab\xe2\x82\xac";
  char32_t cp = 0;
  EXPECT_EQ(utf8_decode(s, 2, cp), 3u);
  EXPECT_EQ(static_cast<std::uint32_t>(cp), 0x20ACu);
  EXPECT_EQ(utf8_decode(std::string_view(s).substr(0, 4), 2, cp), 0u);  // cut short by the view
}

TEST(Utf8FirstInvalid, PositionOfTheFirstBadByte) {
  EXPECT_EQ(utf8_first_invalid(""), std::string_view::npos);
  EXPECT_EQ(utf8_first_invalid("caf\xc3\xa9 \xf0\x9f\x8e\xb5"), std::string_view::npos);
  EXPECT_EQ(utf8_first_invalid("ok\xc3\xa9\xff"), 4u);
  EXPECT_EQ(utf8_first_invalid("\xe2\x82"), 0u);
  // A bad byte at every position of a long ASCII text, inside and after the
  // 64-, 32- and eight-byte steps.
  for (std::size_t at = 0; at < 150; ++at) {
    std::string s(150, 'x');
    s[at] = '\x80';
    EXPECT_EQ(utf8_first_invalid(s), at);
    s[at] = '\xc3';
    if (at + 1 < s.size()) {
      s[at + 1] = '\xa9';
      EXPECT_EQ(utf8_first_invalid(s), std::string_view::npos) << at;
    } else {
      EXPECT_EQ(utf8_first_invalid(s), at);
    }
  }
}

TEST(Utf8Encode, RoundTripsEveryLengthBoundary) {
  const char32_t points[] = {0x0, 0x41, 0x7F, 0x80, 0x7FF, 0x800, 0xD7FF, 0xE000, 0xFFFD, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t point : points) {
    const auto p = static_cast<std::uint32_t>(point);
    std::string s;
    append_utf8(s, point);
    EXPECT_EQ(s.size(), p < 0x80 ? 1u : p < 0x800 ? 2u : p < 0x10000 ? 3u : 4u) << p;
    char32_t back = 0;
    EXPECT_EQ(utf8_decode(s, 0, back), s.size()) << p;
    EXPECT_EQ(static_cast<std::uint32_t>(back), p);
  }
  std::string r;
  append_utf8(r, 0xFFFD);
  EXPECT_EQ(r, kUtf8Replacement);
}

}  // namespace
}  // namespace velmora
