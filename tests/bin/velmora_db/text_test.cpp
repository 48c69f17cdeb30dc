#include "bin/velmora_db/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>
#include <unicode/uchar.h>

namespace velmora::db {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

bool is_scalar(char32_t c) { return c < 0xD800 || (c > 0xDFFF && c <= 0x10FFFF); }

// The white space set is the Unicode White_Space property, which ICU knows
// independently of our table; every code point is checked, and the byte-level
// tests and the pattern class must agree with it.
TEST(DbWhiteSpace, AgreesWithTheUnicodePropertyForEveryCodePoint) {
  const RE2 cls(white_space_class());
  ASSERT_TRUE(cls.ok()) << cls.error();
  int members = 0;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (!is_scalar(c)) continue;
    const bool expected = u_isUWhiteSpace(static_cast<UChar32>(c));
    ASSERT_EQ(is_white_space(c), expected) << std::hex << static_cast<unsigned>(c);
    const std::string s = utf8(c);
    ASSERT_EQ(white_space_at(s, 0), expected ? s.size() : 0) << std::hex << static_cast<unsigned>(c);
    ASSERT_EQ(white_space_before(s, s.size()), expected ? s.size() : 0) << std::hex << static_cast<unsigned>(c);
    if (c < 0x4000 || expected) {
      // The class is matched for the low planes and every member (matching
      // all 1.1 million code points through RE2 adds nothing but time).
      ASSERT_EQ(RE2::FullMatch(s, cls), expected) << std::hex << static_cast<unsigned>(c);
    }
    members += expected;
  }
  EXPECT_EQ(members, 25);
}

TEST(DbWhiteSpace, TrimAndSplit) {
  struct Case {
    std::string in;
    std::string trimmed;
    std::vector<std::string> pieces;
  };
  const std::string nbsp = "\u00A0", ideo = "\u3000", nel = "\u0085", zwsp = "\u200B";
  const std::vector<Case> cases = {
      {"", "", {}},
      {"   ", "", {}},
      {"a", "a", {"a"}},
      {"  a b  ", "a b", {"a", "b"}},
      {"\t\n\v\f\ra\r", "a", {"a"}},
      {nbsp + "x" + ideo + "y" + nel, "x" + ideo + "y", {"x", "y"}},
      // A zero-width space is not white space.
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, {zwsp + "x" + zwsp}},
      // A non-white-space character whose last byte looks like one stays.
      {"x\u0120", "x\u0120", {"x\u0120"}},
      {"a\u2000\u200A\u2028\u2029\u202F\u205F\u1680b", "a\u2000\u200A\u2028\u2029\u202F\u205F\u1680b", {"a", "b"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
    const auto pieces = split_white_space(c.in);
    EXPECT_EQ(std::vector<std::string>(pieces.begin(), pieces.end()), c.pieces) << c.in;
  }
}

TEST(DbUtf8, ValidationTable) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii text, long enough to use the word loop", true},
      {"caf\xC3\xA9", true},
      {"\xE2\x82\xAC", true},      // euro sign
      {"\xF0\x9F\x8E\xB5", true},  // U+1F3B5
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xEF\xBB\xBFkey", true},   // byte-order mark
      {"\xFF", false},
      {"abcdefgh\x80", false},      // lone continuation after a word
      {"\xC0\x80", false},          // overlong NUL
      {"\xC1\xBF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xF0\x80\x80\xAF", false},  // overlong
      {"\xED\xA0\x80", false},      // surrogate U+D800
      {"\xED\x9F\xBF", true},       // U+D7FF
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF5\x80\x80\x80", false},
      {"\xC3", false},  // truncated at the end
      {"\xE2\x82", false},
      {"\xE2\x82x", false},  // broken continuation
      {"\xF0\x9F\x8E", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
}

TEST(DbNormalize, KeepsAsciiLettersAndDigitsLowerCased) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Café-Crème 2", "cafcrme2"},
      {"Hello, World!", "helloworld"},
      {"-- !!", ""},
      {"ÄÖÜ ß", ""},
      {"\u212A", ""},  // Kelvin sign: not ASCII, dropped
      {"AZaz09", "azaz09"},
      {"__BRACKET_0__", "bracket0"},
      {"@[`{", ""},  // the bytes next to the letter ranges
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(normalize_token(in), want) << in;
    std::string buf = "leftover longer than anything";
    EXPECT_EQ(normalize_into(in, buf), want) << in;
    std::string appended = "x";
    append_normalized(in, appended);
    EXPECT_EQ(appended, "x" + want) << in;
  }
}

TEST(DbLowerCase, FullUnicodeMapping) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"Big Apple!", "big apple!"},
      {"ÀÉÎ", "àéî"},
      {"\u0130", "i\u0307"},  // capital I with dot: two characters
      {"\u1E9E", "\u00DF"},   // capital sharp s
      {"\u023A", "\u2C65"},   // grows from two bytes to three
      {"\u212A", "k"},        // Kelvin sign
      {"ΟΔΟΣ", "οδος"},       // final sigma
      {"ΣΑ", "σα"},
      {"Straße", "straße"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(to_lower_full(in), want) << in;
    std::string reused = "some longer previous content";
    assign_lower_full(in, reused);
    EXPECT_EQ(reused, want) << in;
  }
}

}  // namespace
}  // namespace velmora::db

namespace velmora::db {
namespace {

// Every byte value at every position of a run long enough for the
// eight-byte path, against the plain per-byte definition.
TEST(DbPlainWordRun, StopsAtTheFirstByteOutsideLowerCaseLettersAndDigits) {
  for (int b = 0; b < 256; ++b) {
    const bool plain = (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9');
    for (std::size_t at = 0; at < 20; ++at) {
      std::string s(20, 'm');
      s[at] = static_cast<char>(b);
      for (std::size_t len : {at + 1, std::size_t{20}}) {
        const std::size_t want = plain ? len : at;
        ASSERT_EQ(plain_word_run(s.data(), len), want) << "byte " << b << " at " << at << " len " << len;
      }
    }
  }
  EXPECT_EQ(plain_word_run("", 0), 0u);
  EXPECT_EQ(plain_word_run("key0999999 item", 15), 10u);
}

}  // namespace
}  // namespace velmora::db
