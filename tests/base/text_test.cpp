// Text helpers: UTF-8 checks, Unicode white space, debug notations, newline
// escaping and address masking.
#include "base/text.hpp"

#include <cerrno>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(Utf8, ValidityTable) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xc3\xa9", true},
      {"\xe2\x82\xac", true},          // euro sign
      {"\xf0\x9f\x8e\xb5", true},      // musical note, 4 bytes
      {std::string("a\0b", 3), true},  // NUL is valid UTF-8
      {"\xff", false},
      {"\xc3", false},              // truncated
      {"\xc3\x28", false},          // bad continuation
      {"\xc0\xaf", false},          // overlong
      {"\xe0\x80\xaf", false},      // overlong 3 bytes
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation
      {"ok\xf0\x9f\x8e", false},    // truncated at end
  };
  for (auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << testing::PrintToString(c.text);
}

TEST(Utf8, LossyReplacesEachBadByte) {
  EXPECT_EQ(utf8_lossy("abc"), "abc");
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(utf8_lossy("dir\xfe\xff"), "dir\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(utf8_lossy("caf\xc3\xa9"), "caf\xc3\xa9");
}

// Every Unicode White_Space character, UTF-8 encoded.
const char* const kWhiteSpace[] = {
    "\t",           "\n",           "\x0b",         "\x0c",         "\r",           " ",
    "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
    "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
    "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f",
    "\xe3\x80\x80",
};

// Characters that look blank but are not White_Space.
const char* const kNotWhiteSpace[] = {
    "\xe2\x80\x8b",  // ZERO WIDTH SPACE
    "\xe2\x81\xa0",  // WORD JOINER
    "\xef\xbb\xbf",  // BYTE ORDER MARK
    "\x1c",          // FILE SEPARATOR (not White_Space)
    "\x00",
};

TEST(UnicodeWhiteSpace, EveryWhiteSpaceCharacterIsTrimmed) {
  for (const char* ws : kWhiteSpace) {
    std::string s = std::string(ws) + "x" + ws;
    EXPECT_EQ(trim_unicode_ws(s), "x") << testing::PrintToString(std::string(ws));
    EXPECT_EQ(trim_unicode_ws_start(s), "x" + std::string(ws)) << testing::PrintToString(std::string(ws));
    EXPECT_EQ(split_unicode_ws("a" + std::string(ws) + "b"), (std::vector<std::string>{"a", "b"}))
        << testing::PrintToString(std::string(ws));
  }
}

TEST(UnicodeWhiteSpace, LookalikesAreKept) {
  for (const char* nws : kNotWhiteSpace) {
    std::string c = *nws ? std::string(nws) : std::string(1, '\0');
    std::string s = c + "x" + c;
    EXPECT_EQ(trim_unicode_ws(s), s) << testing::PrintToString(c);
    EXPECT_EQ(split_unicode_ws(s), std::vector<std::string>{s}) << testing::PrintToString(c);
  }
}

TEST(UnicodeWhiteSpace, TrimTable) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"\r\n", ""},
      {"{\"a\":1}\r\n", "{\"a\":1}"},
      {" \t inner  space \t ", "inner  space"},
      {"\xe3\x80\x80\xe3\x80\x80x\xc2\xa0", "x"},
      {"caf\xc3\xa9\xe2\x80\x83", "caf\xc3\xa9"},
      {"x\xc2", "x\xc2"},  // a broken tail is not trimmed away
  };
  for (auto& c : cases) EXPECT_EQ(trim_unicode_ws(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(UnicodeWhiteSpace, SplitTable) {
  using V = std::vector<std::string>;
  struct Case {
    std::string in;
    V out;
  } cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"one", {"one"}},
      {"  --a   --b\t\tc  ", {"--a", "--b", "c"}},
      {"x\xe2\x80\x83y\xe3\x80\x80z", {"x", "y", "z"}},
      {"\"quoted words\" stay split", {"\"quoted", "words\"", "stay", "split"}},
  };
  for (auto& c : cases) EXPECT_EQ(split_unicode_ws(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(UnicodeLower, FoldsBeyondAscii) {
  EXPECT_EQ(unicode_lower("BOOM Boom"), "boom boom");
  EXPECT_EQ(unicode_lower("ÄÖÜ-ΣΑ-ЖУК"), "äöü-σα-жук");
  EXPECT_EQ(unicode_lower("a\xff"
                          "B"),
            "a\xef\xbf\xbd"
            "b");
}

TEST(AsciiCase, EqualityIgnoresOnlyAsciiLetterCase) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"inf", "INF", true},
      {"VBank", "vbANK", true},
      {"nan", "nana", false},
      {"@", "`", false},
      {"[", "{", false},      // neighbours of the letters
      {"Ã", "Ã¤", false},  // Ä and ä are not ASCII
      {std::string("a\0", 2), std::string("A\0", 2), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " " << testing::PrintToString(c.b);
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal);
  }
}

TEST(AsciiCase, LowerAndSuffixTouchOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("Track.VWAV \xC3\x89"), "track.vwav \xC3\x89");
  struct Case {
    const char* text;
    const char* suffix;
    bool yes;
  };
  for (const Case c : {Case{"a.VWAV", ".vwav", true}, Case{"a.vwav", ".VWAV", true}, Case{".vwav", ".vwav", true},
                       Case{"vwav", ".vwav", false}, Case{"a.vwav.wav", ".vwav", false}, Case{"", ".opus", false},
                       Case{"x", "", true}}) {
    EXPECT_EQ(ends_with_ascii_ci(c.text, c.suffix), c.yes) << c.text << " / " << c.suffix;
  }
}

TEST(JoinTexts, PutsTheSeparatorBetweenNeighboursOnly) {
  EXPECT_EQ(join_texts({}, "; "), "");
  EXPECT_EQ(join_texts({"a"}, "; "), "a");
  EXPECT_EQ(join_texts({"a", "", "c"}, " | "), "a |  | c");
}

TEST(DebugNotation, QuoteEscapes) {
  EXPECT_EQ(debug_quote("plain"), "\"plain\"");
  EXPECT_EQ(debug_quote(""), "\"\"");
  EXPECT_EQ(debug_quote("a\"b"), "\"a\\\"b\"");
  EXPECT_EQ(debug_quote("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(debug_quote("a\nb\tc\rd"), "\"a\\nb\\tc\\rd\"");
  EXPECT_EQ(debug_quote("caf\xc3\xa9"), "\"caf\xc3\xa9\"");
  // Other control characters are escaped too, never written raw.
  std::string q = debug_quote(std::string("\x01\x1f\x7f"));
  EXPECT_EQ(q.find('\x01'), std::string::npos);
  EXPECT_EQ(q.find('\x1f'), std::string::npos);
  EXPECT_EQ(q.find('\x7f'), std::string::npos);
  EXPECT_EQ(q.front(), '"');
  EXPECT_EQ(q.back(), '"');
  EXPECT_EQ(q, "\"\\u{1}\\u{1f}\\u{7f}\"");
  EXPECT_EQ(debug_quote(std::string("a\0b", 3)), "\"a\\0b\"");
}

TEST(DebugNotation, OptionalText) {
  EXPECT_EQ(debug_opt_text(std::nullopt), "None");
  EXPECT_EQ(debug_opt_text(std::string("bell.wav")), "Some(\"bell.wav\")");
  EXPECT_EQ(debug_opt_text(std::string("")), "Some(\"\")");
  EXPECT_EQ(debug_opt_text(std::string("a\"b")), "Some(\"a\\\"b\")");
}

TEST(DebugNotation, QuotingsDifferInWhatTheyEscapeBeyondControls) {
  struct Case {
    std::string text;
    const char* controls;   // kQuoteControls
    const char* invisible;  // kQuoteInvisible
  };
  const Case cases[] = {
      {"a\x01\x7f", "\"a\\u{1}\\u{7f}\"", "\"a\\u{1}\\u{7f}\""},
      {"\xc2\x85", "\"\xc2\x85\"", "\"\\u{85}\""},  // C1 NEL
      {"soft\xc2\xadhyphen", "\"soft\xc2\xadhyphen\"", "\"soft\\u{ad}hyphen\""},
      {"\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf", "\"\xe2\x80\x8b\xe2\x80\xae\xef\xbb\xbf\"",
       "\"\\u{200b}\\u{202e}\\u{feff}\""},
      {"\xe2\x80\xaf", "\"\xe2\x80\xaf\"", "\"\xe2\x80\xaf\""},  // U+202F stays in both
      {"x\xffy\xc3", "\"x\xffy\xc3\"", "\"x\xef\xbf\xbdy\xef\xbf\xbd\""},
      {"caf\xc3\xa9 \"q\"\\\n", "\"caf\xc3\xa9 \\\"q\\\"\\\\\\n\"", "\"caf\xc3\xa9 \\\"q\\\"\\\\\\n\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quote(c.text), c.controls) << c.text;
    EXPECT_EQ(debug_quote(c.text, kQuoteInvisible), c.invisible) << c.text;
  }
  EXPECT_EQ(debug_opt_text(std::string("\xc2\x9b"), kQuoteInvisible), "Some(\"\\u{9b}\")");
  EXPECT_EQ(debug_opt_text(std::nullopt, kQuoteInvisible), "None");
}

TEST(EscapeReply, LineFeedsAndEveryOtherControlCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\\nb"},
      {"\n\n", "\\n\\n"},
      {"", ""},
      {"keep  spaces, \"quotes\" and \\ ", "keep  spaces, \"quotes\" and \\ "},
      {"esc\x1b[2Jcr\rtab\t", "esc\\u001b[2Jcr\\u000dtab\\u0009"},
      {std::string("nul\0end", 7), "nul\\u0000end"},
      {"del\x7f", "del\\u007f"},
      {"c1 \xc2\x9b csi, \xc2\x80", "c1 \\u009b csi, \\u0080"},
      {"not c1: \xc2\xa0 \xc3\xa9 \xe2\x82\xac", "not c1: \xc2\xa0 \xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(escape_reply(in), out) << in;
    std::string in_place = in;
    escape_reply_in_place(in_place);
    EXPECT_EQ(in_place, out) << in;
  }
}

TEST(SystemErrorText, HasKindNumberAndMessage) {
  std::string t = system_error_text(ENOENT);
  EXPECT_NE(t.find("NotFound"), std::string::npos) << t;
  EXPECT_NE(t.find("os error 2"), std::string::npos) << t;
  EXPECT_NE(t.find("No such file or directory"), std::string::npos) << t;
  EXPECT_NE(system_error_text(EACCES).find("os error 13"), std::string::npos);
  EXPECT_NE(system_error_text(EADDRINUSE).find("AddrInUse"), std::string::npos);
}

TEST(MaskUrlUserinfo, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"no address here", "no address here"},
      {"http://example.com/a.mp3", "http://example.com/a.mp3"},
      {"http://user:pass@example.com/a.mp3", "http://***@example.com/a.mp3"},
      {"https://token@host:8443/x?y=1", "https://***@host:8443/x?y=1"},
      {"HTTPS://u:p@h/", "HTTPS://***@h/"},
      {"file=\"http://a:b@h/x\" and https://c:d@k/y", "file=\"http://***@h/x\" and https://***@k/y"},
      {"ftp://u:p@h/x", "ftp://u:p@h/x"},
      {"http://h/path@not-userinfo", "http://h/path@not-userinfo"},
      {"mailto:someone@example.com", "mailto:someone@example.com"},
      {"http://", "http://"},
  };
  for (auto& c : cases) EXPECT_EQ(mask_url_userinfo(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmora
