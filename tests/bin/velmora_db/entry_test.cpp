/*
 * Checks the steps that turn file text into search tokens: file_lines cuts the text, parse_entry
 * takes key and value from a line, and tokenize_key splits a key into words and bracket terms.
 * Tables pin the edge cases first. The DbPatternReference tests then run find_group, find_bracket
 * and tokenize_key against RE2 patterns on random text. Their generators have fixed seeds, so a
 * failure comes back on the next run.
 */
#include "bin/velmora_db/entry.hpp"

#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "bin/velmora_db/text.hpp"

namespace velmora::db {
namespace {

using Lines = std::vector<std::string>;

Lines lines_of(std::string_view text) {
  Lines out;
  for (auto l : file_lines(text)) out.emplace_back(l);
  return out;
}

TEST(DbFileLines, CutsAtLineFeeds) {
  // A line feed ends a line and does not open another, so "\n\n" gives two empty lines, not three,
  // and empty text gives none. A carriage return goes only when it stands directly before the line
  // feed, which is why a final "\r" without one stays.
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"", {}},
      {"a\nb\r\n", {"a", "b"}},
      {"a\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"\n", {""}},
      {"x", {"x"}},
      {"a\r\r\nb", {"a\r", "b"}},  // only one carriage return goes
      {"a\rb\n", {"a\rb"}},        // one elsewhere stays
      {"\r", {"\r"}},
      {"a\n\nb\n", {"a", "", "b"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(lines_of(text), want) << ::testing::PrintToString(text);
}

TEST(DbParseEntry, Table) {
  struct Case {
    std::string line;
    std::optional<LineEntry> want;
  };
  // The line is cut at its first '=', and each side gives its first group. In "{a=b} = {c}" the
  // left side is just "{a", which never closes, so there is no entry; in "{a} = {x} = {y}" the
  // right side starts with {x}. Braces and parentheses may close each other, and an opener inside
  // a group is plain text. Text outside the groups is ignored. Unicode white space is trimmed, but
  // U+200B is not white space and stays. An empty key or value still makes an entry.
  const std::vector<Case> cases = {
      {"{big [?red] apple} = {fruit}", LineEntry{"big [?red] apple", "fruit"}},
      {"{a} = {b} {c}", LineEntry{"a", "b"}},
      {"name (alias) = (x)", LineEntry{"alias", "x"}},
      {"{a) = (b}", LineEntry{"a", "b"}},
      {"{a=b} = {c}", std::nullopt},
      {"= {b}", std::nullopt},
      {"{a} = b", std::nullopt},
      {"{  } = {x}", LineEntry{"", "x"}},
      {"{a} = {}", LineEntry{"a", ""}},
      {"  { spaced key }\t=\t{  spaced value  }  ", LineEntry{"spaced key", "spaced value"}},
      {"{a} = {b = c}", LineEntry{"a", "b = c"}},
      {"{a} = {x} = {y}", LineEntry{"a", "x"}},
      {"{a{b} = {c(d)}", LineEntry{"a{b", "c(d"}},
      {"x {a} y = z (v) w", LineEntry{"a", "v"}},
      {"{a} {b} = {c}", LineEntry{"a", "c"}},
      {"plain text", std::nullopt},
      {"", std::nullopt},
      {"{a}", std::nullopt},
      {"{a} =", std::nullopt},
      {"{a} = {", std::nullopt},
      {"\u00A0{a}\u3000=\u3000{\u2003b\u2003}", LineEntry{"a", "b"}},
      {"{\u00A0}=(\u200Bz)", LineEntry{"", "\u200Bz"}},
      {"{[x]} = {[y]}", LineEntry{"[x]", "[y]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_entry(c.line), c.want) << c.line;
}

// Tokens written compactly: "w:word" or "t:name/prefix/suffix" with the
// modes as S, H or U.
std::vector<std::string> describe(const std::vector<SearchToken>& tokens) {
  std::vector<std::string> out;
  auto mode = [](BoundaryMode m) { return m == BoundaryMode::Soft ? "S" : m == BoundaryMode::Hard ? "H" : "U"; };
  for (const auto& t : tokens) {
    if (const auto* w = std::get_if<Word>(&t)) {
      out.push_back("w:" + w->text);
    } else {
      // The prefix mode comes first, so "[?red]" is written as "t:red/S/U".
      const auto& b = std::get<BracketTerm>(t);
      out.push_back("t:" + b.name + "/" + mode(b.prefix) + "/" + mode(b.suffix));
    }
  }
  return out;
}

// The expected tokens follow from replacing each bracket term by __BRACKET_n__, n counting from 0,
// and then splitting at white space. A piece that is exactly one placeholder becomes its term, and
// any other piece is normalized to a word. So "dark[?red]" turns into "dark__BRACKET_0__" and ends
// as "darkbracket0". White space inside a term does not split it, because the term is replaced
// before the split.
TEST(DbTokenizeKey, Table) {
  // A placeholder typed into the key resolves like a generated one, even ahead of its term, and
  // vanishes when its number is out of range. 18446744073709551615 is the largest 64-bit value;
  // one more is no index, so that piece becomes a word. A term needs at least one character
  // between its marks, so in "[?]" the mark itself is the name, and "[]" is no term at all.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {"hello there", {"w:hello", "w:there"}},
      {"Big-Apple  2", {"w:bigapple", "w:2"}},
      {"[?red] [Big Apple!]", {"t:red/S/U", "t:big apple/U/H"}},
      {"big [?red] apple", {"w:big", "t:red/S/U", "w:apple"}},
      {"dark[?red]", {"w:darkbracket0"}},
      {"[a][b]", {"w:bracket0bracket1"}},
      {"x [a][b] y", {"w:x", "w:bracket0bracket1", "w:y"}},
      {"[a]- -[b]", {"w:bracket0", "w:bracket1"}},
      {"__BRACKET_5__ [a]", {"t:a/U/U"}},
      {"[a] [b] __BRACKET_+1__", {"t:a/U/U", "t:b/U/U", "t:b/U/U"}},
      {"__BRACKET_1__ [a] [b]", {"t:b/U/U", "t:a/U/U", "t:b/U/U"}},  // forward reference
      {"__BRACKET_0__", {}},                                         // no terms at all
      {"[a] __BRACKET_00__", {"t:a/U/U", "t:a/U/U"}},
      {"__BRACKET_x__", {"w:bracketx"}},
      {"__BRACKET___", {"w:bracket"}},
      {"__BRACKET_+__", {"w:bracket"}},
      {"[a] __BRACKET_18446744073709551615__", {"t:a/U/U"}},  // fits, out of range
      {"[a] __BRACKET_18446744073709551616__", {"t:a/U/U", "w:bracket18446744073709551616"}},
      {"[a] __bracket_0__", {"t:a/U/U", "w:bracket0"}},  // the prefix is case-sensitive
      {"__BRACKET_[a]__", {"w:bracketbracket0"}},
      {"[a]__", {"w:bracket0"}},
      {"[a [b]", {"t:a [b/U/U"}},
      {"[?]", {"t:?/U/U"}},
      {"[!]", {"t:!/U/U"}},
      {"[??]", {"t:?/S/U"}},
      {"[?!]", {"t:!/S/U"}},
      {"[?a?]", {"t:a/S/S"}},
      {"[!?x]", {"t:?x/H/U"}},
      {"[ ]", {"t:/U/U"}},
      {"[? ]", {"t:/S/U"}},
      {"[! !]", {"t:/H/H"}},
      {"[]", {}},
      {"[] x", {"w:x"}},
      {"[][x]", {"w:bracket0"}},  // "[]" stays text, normalized away
      {"[unclosed", {"w:unclosed"}},
      {"]x[", {"w:x"}},
      {"-- !!", {}},
      {"[  ÀB  ] [\u0130]", {"t:àb/U/U", "t:i\u0307/U/U"}},
      {"a\u00A0b\u3000c", {"w:a", "w:b", "w:c"}},
      {"[x\u00A0y]", {"t:x\u00A0y/U/U"}},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(describe(tokenize_key(key)), want) << key;
}

// Many terms glued into one piece make a word far longer than the key.
TEST(DbTokenizeKey, GluedTermsMakeOneLongWord) {
  std::string key = "x";
  std::string want = "w:x";
  // With no white space between them, the 300 terms, the x and the y form one piece. Each
  // three-byte "[t]" grows to "bracket" plus its number, so a 904-byte key yields a word of 2892
  // bytes.
  for (int i = 0; i < 300; ++i) {
    key += "[t]";
    want += "bracket" + std::to_string(i);
  }
  key += "y z";
  want += "y";
  EXPECT_EQ(describe(tokenize_key(key)), (std::vector<std::string>{want, "w:z"}));
}

// A tokenizer reused across keys must not carry terms from one key over to
// the next.
TEST(DbTokenizeKey, ReusedTokenizerForgetsEarlierTerms) {
  KeyTokenizer tokenizer;
  auto collect = [&](std::string_view key) {
    std::vector<std::string> out;
    // term is null for a word and set for a bracket term. Returning false keeps the walk going to
    // the end of the key.
    tokenizer.for_each_token(key, [&](const TokenRef& t) {
      out.push_back(t.term != nullptr ? "t:" + t.term->name : "w:" + std::string(t.word));
      return false;
    });
    return out;
  };
  EXPECT_EQ(collect("[one] [two] [three]"), (std::vector<std::string>{"t:one", "t:two", "t:three"}));
  // This key has a single term, so 1 and 2 are out of range and give nothing. If terms of the
  // previous key were still there, "two" and "three" would appear.
  EXPECT_EQ(collect("__BRACKET_1__ __BRACKET_2__ [x]"), (std::vector<std::string>{"t:x"}));
  EXPECT_EQ(collect("plain __BRACKET_0__"), (std::vector<std::string>{"w:plain"}));
}

TEST(DbTokenizeKey, StopsAtTheFirstTokenTheCallbackAccepts) {
  KeyTokenizer tokenizer;
  std::vector<std::string> seen;
  // The callback returns true at the second token, so "c" is never delivered and the call reports
  // true. A walk that reaches the end of the key reports false.
  const bool stopped = tokenizer.for_each_token("a [b] c", [&](const TokenRef& t) {
    seen.push_back(t.term != nullptr ? t.term->name : std::string(t.word));
    return seen.size() == 2;
  });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(tokenizer.for_each_token("a b", [](const TokenRef&) { return false; }));
}

// The scanners stand in for regular expressions; RE2 compilations of those
// expressions are the reference they are held to over many generated texts.
class DbPatternReference : public ::testing::Test {
 protected:
  static std::string ws() { return white_space_class(); }

  // Random valid UTF-8 built from pieces that matter to the patterns.
  static std::string random_text(std::mt19937& rng, std::size_t max_pieces) {
    // Each piece is a whole character, so any sequence of them stays valid UTF-8. The space is
    // listed twice to be drawn twice as often. U+200B is there as a character that looks like
    // white space but is not.
    static const std::vector<std::string> alphabet = {"{", "}", "(",      ")",      "[",      "]",      "?", "!",
                                                      "=", " ", " ",      "\t",     "\n",     "\r",     "a", "B",
                                                      "7", "_", "\u00A0", "\u3000", "\u0085", "\u200B", "é", "\u2028"};
    std::uniform_int_distribution<std::size_t> len(0, max_pieces);
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t n = len(rng); n > 0; --n) out += alphabet[pick(rng)];
    return out;
  }
};

TEST_F(DbPatternReference, GroupScannerMatchesTheGroupPattern) {
  // The inner part is lazy, so white space before the closer falls to the class behind it and not
  // to the captured text. In RE2 '.' does not match a line feed by default, so find_group must
  // refuse a group with one inside its inner text.
  const RE2 group("[\\{\\(]" + ws() + "*(.*?)" + ws() + "*[\\}\\)]");
  ASSERT_TRUE(group.ok()) << group.error();
  std::mt19937 rng(20261221);
  int matched = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string s = random_text(rng, 14);
    re2::StringPiece g;
    const bool re_hit = RE2::PartialMatch(s, group, &g);
    const auto mine = find_group(s);
    ASSERT_EQ(mine.has_value(), re_hit) << ::testing::PrintToString(s);
    if (re_hit) {
      ASSERT_EQ(*mine, std::string_view(g.data(), g.size())) << ::testing::PrintToString(s);
      ++matched;
    }
  }
  EXPECT_GT(matched, 5000);  // the generator reaches both outcomes
}

TEST_F(DbPatternReference, BracketScannerMatchesTheBracketPattern) {
  // Both marks are optional and the inner part needs at least one character. In "[?a?]" the marks
  // surround "a", while in "[?]" the prefix has to give way so that "?" becomes the inner text.
  const RE2 bracket("\\[([?!]?)([^\\]]+?)([?!]?)\\]");
  ASSERT_TRUE(bracket.ok()) << bracket.error();
  std::mt19937 rng(7);
  int matched = 0;
  for (int i = 0; i < 40000; ++i) {
    const std::string s = random_text(rng, 14);
    std::size_t pos = 0;
    // Walks all matches of one text, with both sides continuing from the same position. They must
    // agree on the final miss as well, since has_value is compared before the loop ends.
    while (true) {
      re2::StringPiece m[4];
      const bool re_hit = bracket.Match(s, pos, s.size(), RE2::UNANCHORED, m, 4);
      const auto mine = find_bracket(s, pos);
      ASSERT_EQ(mine.has_value(), re_hit) << ::testing::PrintToString(s) << " from " << pos;
      if (!re_hit) break;
      ++matched;
      // RE2's pieces point into s, so subtracting the pointers gives the byte offset to compare
      // with begin.
      const auto begin = static_cast<std::size_t>(m[0].data() - s.data());
      ASSERT_EQ(mine->begin, begin) << ::testing::PrintToString(s);
      ASSERT_EQ(mine->end, begin + m[0].size()) << ::testing::PrintToString(s);
      // A mark of 0 means that none was given. Both sides write that as '-', which cannot be
      // mistaken for a real mark because the pattern admits only '?' and '!'.
      ASSERT_EQ(std::string(1, mine->prefix_mark == 0 ? '-' : mine->prefix_mark),
                m[1].empty() ? "-" : std::string(m[1].data(), m[1].size()))
          << ::testing::PrintToString(s);
      ASSERT_EQ(mine->inner, std::string_view(m[2].data(), m[2].size())) << ::testing::PrintToString(s);
      ASSERT_EQ(std::string(1, mine->suffix_mark == 0 ? '-' : mine->suffix_mark),
                m[3].empty() ? "-" : std::string(m[3].data(), m[3].size()))
          << ::testing::PrintToString(s);
      // A match is at least three bytes long, as in "[x]", so the position always advances and the
      // loop ends.
      pos = mine->end;
    }
  }
  EXPECT_GT(matched, 1000);  // the generator reaches both outcomes
}

// The tokenizer walks the key once instead of rewriting it; a direct
// rewrite-and-split, as the format is defined, must give the same tokens.
TEST_F(DbPatternReference, TokenizerMatchesRewriteAndSplit) {
  const RE2 bracket("\\[([?!]?)([^\\]]+?)([?!]?)\\]");
  std::mt19937 rng(99);
  static const std::vector<std::string> extra = {"__BRACKET_", "__", "0", "1", "+", "x"};
  std::uniform_int_distribution<std::size_t> pick(0, extra.size() - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string key = random_text(rng, 8);
    // Placeholder fragments are mixed with random text so that some keys contain whole or broken
    // placeholders the author of a key could have typed.
    for (int k = 0; k < 3; ++k) key += extra[pick(rng)] + random_text(rng, 3);

    std::vector<BracketTerm> terms;
    std::string rewritten;
    std::size_t pos = 0;
    re2::StringPiece m[4];
    while (bracket.Match(key, pos, key.size(), RE2::UNANCHORED, m, 4)) {
      const auto begin = static_cast<std::size_t>(m[0].data() - key.data());
      BracketTerm t;
      t.name = to_lower_full(trim(std::string_view(m[2].data(), m[2].size())));
      t.prefix = m[1].empty() ? BoundaryMode::Unset : m[1][0] == '?' ? BoundaryMode::Soft : BoundaryMode::Hard;
      t.suffix = m[3].empty() ? BoundaryMode::Unset : m[3][0] == '?' ? BoundaryMode::Soft : BoundaryMode::Hard;
      // The number is the count of terms before this one is added, so the push_back has to come
      // after it for the placeholder to index its own term.
      rewritten += key.substr(pos, begin - pos) + "__BRACKET_" + std::to_string(terms.size()) + "__";
      terms.push_back(t);
      pos = begin + m[0].size();
    }
    rewritten += key.substr(pos);
    std::vector<SearchToken> want;
    const RE2 placeholder("__BRACKET_\\+?([0-9]+)__");
    for (auto piece : split_white_space(rewritten)) {
      std::string digits;
      // Fewer than 19 digits always fit 64 bits, so stoull cannot throw. The generated keys never
      // hold a placeholder with that many digits, so the limit does not change a result here.
      if (RE2::FullMatch(re2::StringPiece(piece.data(), piece.size()), placeholder, &digits) && digits.size() < 19) {
        const auto index = std::stoull(digits);
        if (index < terms.size()) want.emplace_back(terms[index]);
        // Skips the piece even when the index is out of range; otherwise "__BRACKET_5__" would
        // come back as the word "bracket5".
        continue;
      }
      if (auto w = normalize_token(piece); !w.empty()) want.emplace_back(Word{w});
    }
    ASSERT_EQ(describe(tokenize_key(key)), describe(want)) << ::testing::PrintToString(key);
  }
}

}  // namespace
}  // namespace velmora::db
