#include "bin/velmora_db/match.hpp"

#include <algorithm>
#include <cctype>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin/velmora_db/block_filter.hpp"
#include "bin/velmora_db/text.hpp"

namespace velmora::db {
namespace {

constexpr auto S = BoundaryMode::Soft;
constexpr auto H = BoundaryMode::Hard;
constexpr auto U = BoundaryMode::Unset;

SearchToken word(std::string w) { return Word{std::move(w)}; }
SearchToken term(std::string name, BoundaryMode prefix = U, BoundaryMode suffix = U) {
  return BracketTerm{std::move(name), prefix, suffix};
}

struct TokenCase {
  SearchToken token;
  std::string search;
  bool substring_mode;  // expected result without strict
  bool strict_mode;     // expected result with strict
};

TEST(DbTokenMatches, WordsAndTermsInBothModes) {
  const std::vector<TokenCase> cases = {
      // Words: either text inside the other, or equal in strict mode.
      {word("hello"), "Hello, World!", true, false},
      {word("helloworld"), "Hello, World!", true, true},
      {word("applesauce"), "apple", true, false},
      {word("app"), "apple", true, false},
      {word("apple"), "Apple!", true, true},
      {word("pear"), "apple", false, false},
      {word("ppl"), "apple", true, false},
      {word("apel"), "apple", false, false},  // same letters, not a run
      {word("a"), "", true, false},           // every word holds the empty text
      // Terms: the name must lie inside the search text, never the reverse.
      {term("apple"), "apple", true, true},
      {term("applesauce"), "apple", false, false},
      {term("app"), "apple", true, false},
      {term("big red"), "big red", true, true},
      {term("big red"), "bigred", true, true},
      {term("big red"), "big red apple", true, false},
      {term("big red"), "red big", false, false},
      {term("rock-n-roll"), "rock n roll", false, true},
      {term("rock-n-roll"), "rocknroll", false, true},
      {term("café"), "cafe", false, false},
      {term("café"), "caf", false, true},  // strict compares normalized names
      {term(""), "", true, true},
      {term(""), "anything", true, false},
      {term("?"), "", false, true},  // the piece "?" never lies in a normalized text
      {term("?"), "x", false, false},
      // Marks: Soft wants an edge or a tab, line feed or space; Hard an edge.
      {term("hello", S), "say hello", true, false},
      {term("hello", S), "othello", false, false},
      {term("hello", S), "hello", true, true},
      {term("hello", H), "hello there", true, false},
      {term("hello", H), "say hello", false, false},
      {term("hello", U, H), "say hello", true, false},
      {term("hello", U, H), "hello there", false, false},
      {term("hello", S, H), "hello,", false, false},
      {term("hello", S, S), "hello,", false, false},
      {term("hello", S, S), "HELLO", true, true},
      {term("hello", S), "x\thello", true, false},
      {term("hello", S), "x\nhello", true, false},
      {term("hello", S), "x\rhello", false, false},
      {term("hello", S), "x\u00A0hello", false, false},
      {term("hello", S), "x-hello", false, false},
      {term("", S), "anything at all", true, false},
      {term("", S), "", true, true},
      {term("", H, H), "x", false, false},
      {term("", H, H), "", true, true},
      {term("", H, H), "?!", false, false},  // the empty name is never at both edges
  };
  for (const auto& c : cases) {
    const std::string n = normalize_token(c.search);
    const std::string label = ::testing::PrintToString(c.search);
    EXPECT_EQ(token_matches(c.token, c.search, n, false), c.substring_mode) << label;
    EXPECT_EQ(token_matches(c.token, c.search, n, true), c.strict_mode) << label << " strict";
  }
}

}  // namespace
}  // namespace velmora::db

namespace velmora::db {
namespace {

TEST(DbBracketBoundary, OccurrencesAndMarks) {
  struct Case {
    std::string search, name;
    BoundaryMode prefix, suffix;
    bool want;
  };
  const std::vector<Case> cases = {
      {"say hello", "hello", S, U, true},
      {"othello", "hello", S, U, false},
      {"hello there", "hello", H, U, true},
      {"say hello", "hello", H, U, false},
      {"say hello", "hello", U, H, true},
      {"hello there", "hello", U, S, true},
      {"hello,", "hello", S, S, false},
      {"hello", "world", U, U, false},  // no occurrence at all
      {"hello", "hello", U, U, true},
      // A later occurrence can pass where the first does not.
      {"othello hello", "hello", S, U, true},
      {"hellox hello", "hello", U, H, true},
      // Overlapping occurrences are all tried.
      {"aaa", "aa", U, H, true},
      {"aaa", "aa", H, H, false},
      // Lower-casing of both sides, with the full mapping.
      {"Say HELLO", "Hello", S, H, true},
      {"ÀB x", "àb", H, S, true},
      {"x \u0130", "i\u0307", S, H, true},
      {"ΟΔΟΣ", "οδος", H, H, true},
      // Only tab, line feed and space count as boundaries.
      {"a\thello", "hello", S, U, true},
      {"a\nhello", "hello", S, U, true},
      {"a\rhello", "hello", S, U, false},
      {"a\fhello", "hello", S, U, false},
      {"a\u3000hello", "hello", S, U, false},
      {"a.hello", "hello", S, U, false},
      {"hello\t", "hello", U, S, true},
      {"hello\u00A0", "hello", U, S, false},
      // The empty name occurs at every character boundary.
      {"", "", H, H, true},
      {"x", "", H, H, false},
      {"x", "", S, U, true},
      {"x", "", U, H, true},
      {"é", "", S, U, true},
      {"é", "", S, S, false},
      {"ab", "", S, S, false},
      {"a b", "", S, S, false},  // needs a boundary on both sides of one position
      {"a  b", "", S, S, true},
      {"é", "é", H, H, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bracket_boundary_ok(c.search, c.name, c.prefix, c.suffix), c.want)
        << ::testing::PrintToString(c.search) << " / " << ::testing::PrintToString(c.name);
  }
}

TEST(DbFallback, FromTheLastNonBlankLine) {
  const std::vector<std::pair<std::vector<std::string_view>, std::string>> cases = {
      {{}, "misc"},
      {{"", "  ", "\t"}, "misc"},
      {{"{default}"}, "default"},
      {{"[ other ]"}, "other"},
      {{"(x}"}, "x"},
      {{"{ a } b }"}, "a } b"},
      {{"{a} {b}"}, "a} {b"},
      {{"{}"}, ""},
      {{"{   }"}, ""},
      {{"key = {v}"}, "misc"},
      {{"plain text"}, "misc"},
      {{"{default}", "", "  "}, "default"},
      {{"{first}", "plain"}, "misc"},
      {{"{first}", "{second}"}, "second"},
      {{"  \u00A0[ wrapped\u3000]\u2003 "}, "wrapped"},
      {{"{"}, "misc"},
      {{"}"}, "misc"},
      {{"{x"}, "misc"},
      {{"x}"}, "misc"},
      {{"{x} y"}, "misc"},
      {{"{x]\r"}, "x"},
      {{"[[x]]"}, "[x]"},
  };
  for (const auto& [lines, want] : cases) {
    EXPECT_EQ(fallback_text(lines), want) << ::testing::PrintToString(lines);
    std::string text;
    for (auto l : lines) text += std::string(l) + "\n";
    EXPECT_EQ(search_text(text, Query("zzzz-nothing-matches", false)), want) << ::testing::PrintToString(text);
  }
}

struct ScanCase {
  std::string text;
  std::string search;
  bool strict;
  std::string want;
};

TEST(DbScan, FirstMatchingEntryWinsElseFallback) {
  const std::string fruit =
      "# fruit list\n"
      "{big [?red] apple} = {fruit}\n"
      "{[?hello] world} = {Greeting}\n"
      "{apple} = {second apple}\n"
      "{default}\n";
  std::vector<ScanCase> cases = {
      {fruit, "red", false, "fruit"},
      {fruit, "apple", false, "fruit"},  // big [?red] apple matches first through "apple"
      {fruit, "say hello", false, "Greeting"},
      {fruit, "othello", false, "default"},
      {fruit, "apple", true, "fruit"},
      {fruit, "APPLE!", true, "fruit"},
      {fruit, "applesauce", false, "fruit"},  // "apple" lies inside the search text
      {fruit, "applesauce", true, "default"},
      {fruit, "", false, "fruit"},  // every word holds the empty text
      {fruit, "", true, "default"},
      {fruit, "!!", false, "fruit"},
      // The value is never searched.
      {"{x} = {needle}\n", "needle", false, "misc"},
      // Lines that are not entries are passed over, even when they mention
      // the search text.
      {"needle\n{needle = x}\n{needle} = y\n{needle} = {found}\n", "needle", false, "found"},
      // A key side without a closer up to its first "=" is no entry.
      {"{needle=b} = {c}\n{other} = {d}\n", "needle", false, "misc"},
      // A matching key on a line that is no entry does not end the scan.
      {"{needle} = novalue\n{needle} = {value}\n", "needle", false, "value"},
      // Empty keys never match; empty values print as empty lines.
      {"{  } = {x}\n{a} = {}\n", "a", false, ""},
      {"{  } = {x}\n", "", false, "misc"},
      // Carriage returns and white space around the groups.
      {"\t{ Needle }\t=\t{  spaced value  }  \r\n", "needle", false, "spaced value"},
      {"\u00A0{needle}\u3000=\u2003{\u00A0v\u00A0}\u00A0\n", "needle", false, "v"},
      // A byte-order mark stays in the first line and does not hide its key.
      {"\xEF\xBB\xBF{needle} = {bom}\n", "needle", false, "bom"},
      // ... but it is no white space, so a wrapped last line behind it is
      // not wrapped.
      {"\xEF\xBB\xBF{default}", "x", false, "misc"},
      // A last line without a line feed counts.
      {"{a} = {b}\n{needle} = {last}", "needle", false, "last"},
      // Terms and the strict mode.
      {"{[rock-n-roll]} = {music}\n{fallback}\n", "rock n roll", false, "fallback"},
      {"{[rock-n-roll]} = {music}\n{fallback}\n", "rock n roll", true, "music"},
      {"{[!hello]} = {start}\n{[hello!]} = {end}\n", "say hello", false, "end"},
      {"{[!hello]} = {start}\n{[hello!]} = {end}\n", "hello there", false, "start"},
      {"{[?hello!]} = {both}\n", "hello,", false, "misc"},
      {"{[?hello!]} = {both}\n", "hello,", true, "misc"},
      {"{[? ]} = {any}\n", "whatever", false, "any"},
      {"{[! !]} = {never}\n", "whatever", false, "misc"},
      {"{[! !]} = {never}\n", "", false, "never"},
      {"{dark[?red]} = {glued}\n", "darkbracket0", false, "glued"},
      {"(alias) = (paren value)\n", "alias", false, "paren value"},
      {"{a} = {b} {c}\n", "a", false, "b"},
      {"", "x", false, "misc"},
      {"\n\n\n", "x", false, "misc"},
  };
  // A term named again by hand after many later terms (the tokenizer's
  // buffers grow between the two uses).
  std::string many = "{[Zq-1]";
  for (int i = 0; i < 40; ++i) many += " [t" + std::to_string(i) + "]";
  cases.push_back({many + " __BRACKET_0__} = {many}\n", "q", false, "misc"});
  cases.push_back({many + " __BRACKET_0__} = {many}\n", "zq1", true, "many"});
  cases.push_back({many + " __BRACKET_40__} = {many}\n", "t39", true, "many"});
  for (const auto& c : cases) {
    const Query q(c.search, c.strict);
    EXPECT_EQ(search_text(c.text, q), c.want) << ::testing::PrintToString(c.text) << " search "
                                              << ::testing::PrintToString(c.search) << (c.strict ? " strict" : "");
  }
}

// The file is fed in pieces cut at line ends; the result must not depend on
// where the cuts fall.
TEST(DbScan, PiecesGiveTheSameResultAsTheWholeText) {
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "{key" + std::to_string(i) + " [?tag" + std::to_string(i) + "]} = {value " + std::to_string(i) + "}\n";
    if (i % 7 == 0) text += "\n  \n";
  }
  text += "{tail fallback}\n\n";
  std::mt19937 rng(5);
  for (const auto& [search, strict] : std::vector<std::pair<std::string, bool>>{
           {"key150", false}, {"key150", true}, {"tag77", true}, {"nothing", false}, {"key199", true}}) {
    const Query q(search, strict);
    const std::string whole = search_text(text, q);
    for (int round = 0; round < 20; ++round) {
      Scanner scanner(q);
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::uniform_int_distribution<std::size_t> jump(1, 400);
        std::size_t cut = std::min(text.size(), pos + jump(rng));
        const std::size_t nl = text.find('\n', cut - 1);
        cut = nl == std::string::npos ? text.size() : nl + 1;
        scanner.feed(std::string_view(text).substr(pos, cut - pos));
        pos = cut;
      }
      ASSERT_EQ(scanner.result(), whole) << search;
    }
  }
  EXPECT_EQ(search_text(text, Query("key150", false)), "value 1");  // key1 lies inside key150
  EXPECT_EQ(search_text(text, Query("key150", true)), "value 150");
  EXPECT_EQ(search_text(text, Query("nothing", false)), "tail fallback");
}

}  // namespace
}  // namespace velmora::db

namespace velmora::db {
namespace {

// The scan as the format defines it, built from the single-step functions:
// every line parsed into an entry, every key tokenized into a list, every
// token tested. The tuned scanner must give the same result.
bool reference_token_matches(const SearchToken& token, const std::string& search, const std::string& n, bool strict) {
  auto has = [](std::string_view a, std::string_view b) { return a.find(b) != std::string_view::npos; };
  if (const auto* w = std::get_if<Word>(&token)) {
    return strict ? w->text == n : (has(n, w->text) || has(w->text, n));
  }
  const auto& t = std::get<BracketTerm>(token);
  const std::string m = normalize_token(t.name);
  const bool marks = (t.prefix == BoundaryMode::Unset && t.suffix == BoundaryMode::Unset) ||
                     bracket_boundary_ok(search, t.name, t.prefix, t.suffix);
  if (strict) return m == n && marks;
  bool pieces = true;
  for (auto piece : split_white_space(t.name)) pieces = pieces && has(n, to_lower_full(piece));
  return has(n, m) && marks && pieces;
}

std::string reference_search(std::string_view text, const std::string& search, bool strict) {
  const auto lines = file_lines(text);
  const std::string n = normalize_token(search);
  for (auto line : lines) {
    const auto entry = parse_entry(line);
    if (!entry) continue;
    for (const auto& token : tokenize_key(entry->key)) {
      if (reference_token_matches(token, search, n, strict)) return std::string(trim(entry->value));
    }
  }
  return fallback_text(lines);
}

TEST(DbScan, AgreesWithTheStepByStepDefinitionOnGeneratedFiles) {
  static const std::vector<std::string> atoms = {"{",
                                                 "}",
                                                 "(",
                                                 ")",
                                                 "[",
                                                 "]",
                                                 "?",
                                                 "!",
                                                 "=",
                                                 " ",
                                                 " ",
                                                 "  ",
                                                 "\t",
                                                 "\r",
                                                 "\n",
                                                 "\n",
                                                 "\n",
                                                 "a",
                                                 "b",
                                                 "ab",
                                                 "ba",
                                                 "A",
                                                 "7",
                                                 "-",
                                                 "_",
                                                 "__BRACKET_0__",
                                                 "__BRACKET_1__",
                                                 "\u00A0",
                                                 "\u3000",
                                                 "é",
                                                 "\u0130",
                                                 "[?a]",
                                                 "[!b!]",
                                                 "[? ]",
                                                 "{a} = {v}",
                                                 "(b) = (w)",
                                                 "[a b]",
                                                 "x"};
  static const std::vector<std::string> searches = {"",  "a", "b", "ab",     "A B",  "ba", "a b", "bracket0",
                                                    "x", "7", "é", "\u0130", "a\tb", "!!", "zz"};
  std::mt19937 rng(424242);
  std::uniform_int_distribution<std::size_t> len(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  int matched = 0;
  for (int i = 0; i < 6000; ++i) {
    std::string text;
    for (std::size_t n = len(rng); n > 0; --n) text += atoms[pick(rng)];
    for (const auto& search : searches) {
      for (bool strict : {false, true}) {
        const std::string want = reference_search(text, search, strict);
        ASSERT_EQ(search_text(text, Query(search, strict)), want)
            << ::testing::PrintToString(text) << " search " << ::testing::PrintToString(search)
            << (strict ? " strict" : "");
        matched += want != "misc";
      }
    }
  }
  EXPECT_GT(matched, 10000);
}

// The first test of a key must pass every key that has a matching token
// (else a line that matches would be skipped), and the scan must still give
// the step-by-step result. Keys are made of words, terms with and without
// marks, glued terms, placeholders typed by hand, upper case, punctuation,
// non-ASCII letters (some of which lower-case to ASCII: the Kelvin sign to
// "k", the dotted capital I to "i" and a combining dot), non-ASCII white
// space inside and outside brackets, and keys longer than a 16-byte block.
TEST(DbKeyFilter, PassesEveryKeyWithAMatchingToken) {
  static const std::vector<std::string> atoms = {
      " ", " ", "\t", "\u00A0", "\u2003", "\u3000", "[", "]", "[]", "?", "!", "-", "_", "'", "key", "Key", "KEY",
      "k", "e", "y", "0", "9", "09", "key0999999", "key0999990", "ey09", "\u212A", "\u212Aey", "\u0130", "\u00E9",
      "caf\u00E9", "[?key]", "[key!]", "[!key0999999!]", "[?\u212Aey]", "[ k e y ]", "[Key-0]", "[\u0130]", "[?]",
      "[ ]", "[a [b]", "__BRACKET_0__", "__BRACKET_+1__", "__BRACKET_9__", "__BRACKET_x__", "big", "box", "9999999",
      "x", "apple", "applesauce"};
  static const std::vector<std::string> searches = {"key0999999", "Key", "k", "KEY 09", "key-0", "ey",     "",
                                                    "\u212Aey",   "i",   "9", "apple",  "app",   "a b", "zz"};
  std::mt19937 rng(20261227);
  std::uniform_int_distribution<std::size_t> len(0, 14);
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  int with_match = 0, rejected = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string key;
    for (std::size_t n = len(rng); n > 0; --n) key += atoms[pick(rng)];
    // The key side as the scan sees it: the text after the opening brace,
    // up to the line's end.
    const std::string side = key + "} = {v}";
    for (const auto& search : searches) {
      for (bool strict : {false, true}) {
        const Query q(search, strict);
        const std::string n = normalize_token(search);
        bool any = false;
        for (const auto& token : tokenize_key(trim(key))) any = any || reference_token_matches(token, search, n, strict);
        KeyFilter filter(q);
        const bool passed = filter.may_match(side.data(), side.data() + side.size());
        if (any) {
          ASSERT_TRUE(passed) << "key " << ::testing::PrintToString(key) << " search "
                              << ::testing::PrintToString(search) << (strict ? " strict" : "");
        }
        with_match += any;
        rejected += !passed;
        const std::string line = "{" + side + "\n{" + key + "} = {w}\n";
        ASSERT_EQ(search_text(line, q), reference_search(line, search, strict))
            << "key " << ::testing::PrintToString(key) << " search " << ::testing::PrintToString(search)
            << (strict ? " strict" : "");
      }
    }
  }
  // Both sides are exercised: many keys match, and many are rejected.
  EXPECT_GT(with_match, 20000);
  EXPECT_GT(rejected, 100000);
}

// Keys of ASCII words and bracket terms, the shapes the first test of a key
// settles by itself (plain words of the search text's bytes, near misses of
// the search text's length, upper case, punctuation, terms with and without
// marks, with white space and upper case in their names, names longer than
// the search text), mixed with the shapes it hands to the full walk (terms
// glued to text or to each other, "[]", a "[" without its "]", "_" opening a
// piece, placeholders typed by hand, tabs and carriage returns, keys longer
// than 32 bytes). Files put them on the first line, on the last without a
// line feed, after CRLF line ends, and give values that hold the search text
// where the key does not.
TEST(DbScan, AsciiKeysAgreeWithTheStepByStepDefinition) {
  static const std::vector<std::string> key_atoms = {
      " ", " ", " ", "  ", "\t", "\r", "key0999999", "key0999990", "key0990999", "key09999999", "KEY0999999",
      "Key0999999", "key-0999999", "key", "ey09", "9999", "0", "k", "y0", "item", "box", "x", "[?key0999999]",
      "[key0999999!]", "[!key0999990]", "[ Key 0999999 ]", "[key 09]", "[?ke]", "[big box!]", "[?]", "[ ]",
      "[? ]", "[]", "[", "]", "?", "!", "-", "'", "_key", "__BRACKET_0__", "[key]0999999", "[a][b]", "key[0]",
      "key0999999key0999999key0999999"};
  static const std::vector<std::string> searches = {"key0999999", "KEY 0999999", "key", "e", "09",
                                                    "999999", "bracket0", "key0999999x", "", "!"};
  std::mt19937 rng(7351);
  std::uniform_int_distribution<std::size_t> key_len(0, 6);
  std::uniform_int_distribution<std::size_t> line_count(1, 6);
  std::uniform_int_distribution<std::size_t> pick(0, key_atoms.size() - 1);
  std::uniform_int_distribution<int> shape(0, 9);
  auto make_key = [&] {
    std::string key;
    for (std::size_t n = key_len(rng); n > 0; --n) key += key_atoms[pick(rng)];
    return key;
  };
  int matched = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string text;
    const std::size_t lines = line_count(rng);
    const bool crlf = i % 5 == 0;
    for (std::size_t l = 0; l < lines; ++l) {
      const std::string key = make_key();
      switch (shape(rng)) {
        case 0: text += "(" + key + ") = (v" + std::to_string(l) + ")"; break;
        case 1: text += "{" + key + "} = {key0999999 " + std::to_string(l) + "}"; break;  // the search in the value
        case 2: text += "  {" + key + "}={ v" + std::to_string(l) + " }"; break;
        case 3: text += "{" + key + "} v" + std::to_string(l); break;  // no value group
        case 4: text += "{" + key; break;                              // no end of the key group
        default: text += "{" + key + "} = {v" + std::to_string(l) + "}"; break;
      }
      // The last line now and then without its line feed.
      if (l + 1 < lines || i % 3 != 0) text += crlf ? "\r\n" : "\n";
    }
    for (const auto& search : searches) {
      for (bool strict : {false, true}) {
        const std::string want = reference_search(text, search, strict);
        ASSERT_EQ(search_text(text, Query(search, strict)), want)
            << ::testing::PrintToString(text) << " search " << ::testing::PrintToString(search)
            << (strict ? " strict" : "");
        matched += want != "misc";
      }
    }
  }
  EXPECT_GT(matched, 20000);
}

// The first test of a key never rejects one with a matching token, also at
// the edges of its bytes: keys that end exactly at the end of the text (no
// byte after the closing brace), keys of 31, 32 and 33 bytes.
TEST(DbKeyFilter, AsciiKeysWithAMatchingTokenPass) {
  struct Case {
    std::string key;
    std::string search;
    bool strict;
  };
  const std::string pad31(31 - 11, 'x');
  const std::vector<Case> cases = {
      {"key0999999", "key0999999", false},
      {"key0999999", "key0999999", true},
      {"KEY-0999999", "key0999999", true},
      {"item key", "key0999999", false},
      {"item [?key0999999]", "say key0999999", false},
      {"[ Key 09 ]", "key09", false},
      {"[key 09!]", "key 09", true},
      {"[ ]", "anything", false},
      {"x [!key0999999!]", "key0999999", true},
      {pad31 + " key0999999", "key0999999", false},           // 31 bytes
      {pad31 + "x key0999999", "key0999999", false},          // 32 bytes
      {pad31 + "xx key0999999", "key0999999", false},         // 33 bytes
      {pad31 + "xx [?key0999999]", "key0999999", false},      // a term past 32 bytes
      {"a b c d e f g h i j k l m n o p q r s key", "key", true},  // the match past 32 bytes
  };
  for (const auto& c : cases) {
    const Query q(c.search, c.strict);
    KeyFilter filter(q);
    for (const std::string& tail : {std::string("}"), std::string("} = {v}")}) {
      const std::string side = c.key + tail;
      EXPECT_TRUE(filter.may_match(side.data(), side.data() + side.size()))
          << ::testing::PrintToString(c.key) << " search " << c.search << (c.strict ? " strict" : "");
    }
    const std::string line = "{" + c.key + "} = {hit}";
    EXPECT_EQ(search_text(line, q), "hit") << ::testing::PrintToString(c.key) << " search " << c.search;
    EXPECT_EQ(reference_search(line, c.search, c.strict), "hit") << ::testing::PrintToString(c.key);
  }
}

}  // namespace
}  // namespace velmora::db

namespace velmora::db {
namespace {

// Whether some token of the line's key matches, by the step-by-step
// definition (false when the line is no entry).
bool reference_line_matches(std::string_view line, const std::string& search, bool strict) {
  const auto entry = parse_entry(line);
  if (!entry) return false;
  const std::string n = normalize_token(search);
  for (const auto& token : tokenize_key(entry->key)) {
    if (reference_token_matches(token, search, n, strict)) return true;
  }
  return false;
}

// Key pieces built around the search text's normalized form N: N itself,
// one byte longer and shorter, a byte swapped for one outside N's set, N's
// bytes in another order, upper case, punctuation inside, N inside a longer
// word, terms of each of these with and without marks and inner white
// space, glued terms, "[]", "_", non-ASCII letters, and words longer than
// the 56 bytes the classes judge at once.
std::vector<std::string> block_atoms(const std::string& n) {
  std::string upper = n, reversed(n.rbegin(), n.rend()), swapped = n, punct = n;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  swapped.back() = 'q';
  punct.insert(n.size() / 2, "-");
  const std::string shorter = n.substr(0, n.size() - 1);
  std::string run_of_set(60, n[0]);
  for (std::size_t i = 0; i < run_of_set.size(); ++i) run_of_set[i] = n[i % n.size()];
  return {n,           n + "x",        shorter,          swapped,       reversed,        upper,
          punct,       "x" + n + "x",  "q" + shorter,    n.substr(1),   n + n,           n.substr(0, 1),
          "[" + n + "]", "[?" + shorter + "]", "[" + swapped + "!]", "[ " + upper + " ]", "[!" + n + "x]",
          "[" + n.substr(0, 1) + " " + n.substr(1) + "]", "[" + n + "]x", "x[" + n + "]", "[" + n + "][q]",
          "[]",        "[",            "]",              "[?]",         "[ ]",           "_" + n,
          n + "_",     "\u00E9" + n,   "\u212A" + n,     "{",           "(",             "=",
          "?",         "!",            "'",              run_of_set,    "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq",
          " ",         " ",            " ",              "  ",          "\t",            "\r"};
}

// Files of many lines whose keys are made of those pieces, indented so that
// keys start at every offset of a 64-byte block, now and then with a line
// longer than the scan's run of 16 KB, CRLF line ends, and a last line
// without its line feed: the scan gives the step-by-step result, and the
// classes never rule out a line that has a matching token.
TEST(DbBlockFilter, GeneratedLinesAgreeWithTheStepByStepDefinition) {
  const std::vector<std::string> searches = {"key0999999", "Key 0999999", "ab3", "k", "zz9", "item box"};
  std::mt19937 rng(6401);
  std::uniform_int_distribution<std::size_t> key_len(0, 7);
  std::uniform_int_distribution<std::size_t> indent(0, 70);
  std::uniform_int_distribution<int> shape(0, 19);
  int matched = 0, ruled_out = 0, lines_with_match = 0;
  for (int round = 0; round < 120; ++round) {
    const std::string& search = searches[static_cast<std::size_t>(round) % searches.size()];
    const auto atoms = block_atoms(normalize_token(search));
    std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
    const bool crlf = round % 4 == 1;
    std::string text;
    const int lines = round % 10 == 0 ? 900 : 60;
    for (int l = 0; l < lines; ++l) {
      std::string key;
      for (std::size_t k = key_len(rng); k > 0; --k) key += atoms[pick(rng)];
      const std::string value = "v" + std::to_string(l);
      switch (shape(rng)) {
        case 0: text += std::string(indent(rng), ' ') + "(" + key + ") = (" + value + ")"; break;
        case 1: text += "{" + key + "} = {" + search + "}"; break;  // the search text only in the value
        case 2: text += "{" + key; break;                          // no end of the key group
        case 3: text += "x = {" + key + "} = {" + value + "}"; break;  // "=" before the key group
        case 4: text += std::string(20000 + indent(rng), 'q') + " {" + key + "} = {" + value + "}"; break;
        default: text += std::string(indent(rng), ' ') + "{" + key + "} = {" + value + "}"; break;
      }
      if (l + 1 < lines || round % 3 != 0) text += crlf ? "\r\n" : "\n";
    }
    for (bool strict : {false, true}) {
      const Query q(search, strict);
      const std::string want = reference_search(text, search, strict);
      ASSERT_EQ(search_text(text, q), want) << "round " << round << " search " << search << (strict ? " strict" : "");
      matched += want != "misc";

      // Every line of each run, as the scan cuts them, against the classes.
      BlockFilter filter(q);
      std::size_t pos = 0;
      while (pos < text.size()) {
        std::string_view run = std::string_view(text).substr(pos, BlockFilter::kChunk);
        if (pos + run.size() < text.size()) {
          const std::size_t nl = run.rfind('\n');
          if (nl == std::string_view::npos) {  // a line longer than a run: tested in full by the scan
            const std::size_t end = text.find('\n', pos + run.size());
            pos = end == std::string::npos ? text.size() : end + 1;
            continue;
          }
          run = run.substr(0, nl + 1);
        }
        filter.classify(run);
        std::size_t begin = 0;
        while (begin < run.size()) {
          std::size_t end = run.find('\n', begin);
          if (end == std::string_view::npos) end = run.size();
          std::string_view line = run.substr(begin, end - begin);
          if (end < run.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
          const bool passed = strict ? filter.may_match<true>(begin, end) : filter.may_match<false>(begin, end);
          if (reference_line_matches(line, search, strict)) {
            ++lines_with_match;
            ASSERT_TRUE(passed) << ::testing::PrintToString(std::string(line)) << " search " << search
                                << (strict ? " strict" : "");
          }
          ruled_out += !passed;
          begin = end + 1;
        }
        pos += run.size();
      }
    }
  }
  // Both sides are exercised: many lines match, many are ruled out.
  EXPECT_GT(matched, 100);
  EXPECT_GT(lines_with_match, 3000);
  EXPECT_GT(ruled_out, 5000);
}

// The vector classification gives the bits of the byte-by-byte one, and
// both give the classes their names say, for every byte value at every
// position of a block.
TEST(DbBlockFilter, ClassesOfEveryByte) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255);
  for (const std::string n : {"key0999999", "az09", "z", "abcdefghijklmnopqrstuvwxyz0123456789"}) {
    const detail::ByteClassTable table(n);
    for (int round = 0; round < 64; ++round) {
      std::string block(64 * 5, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<char>(round < 4 ? (i + static_cast<std::size_t>(round) * 64) % 256 : byte(rng));
      }
      std::vector<std::uint64_t> bytewise(kClassCount * 5), vector(kClassCount * 5);
      const bool high = detail::classify_blocks_bytewise(table, block.data(), 5, bytewise.data(), 5);
      EXPECT_EQ(high, std::any_of(block.begin(), block.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }));
      for (std::size_t i = 0; i < block.size(); ++i) {
        const auto b = static_cast<unsigned char>(block[i]);
        auto bit = [&](ByteClass c) { return ((bytewise[c * 5 + i / 64] >> (i % 64)) & 1) != 0; };
        const std::string kept = normalize_token(std::string(1, static_cast<char>(b)));
        const bool white = b < 0x80 && is_white_space(b);
        const bool mark = std::string_view("{}()=\n[]_").find(static_cast<char>(b)) != std::string_view::npos || b >= 0x80;
        ASSERT_EQ(bit(kClassLineFeed), b == '\n') << int(b);
        ASSERT_EQ(bit(kClassWhite), white) << int(b);
        ASSERT_EQ(bit(kClassKept), !kept.empty()) << int(b);
        ASSERT_EQ(bit(kClassOutside), !kept.empty() && n.find(kept) == std::string::npos) << int(b) << " " << n;
        ASSERT_EQ(bit(kClassMark), mark) << int(b);
        ASSERT_EQ(bit(kClassOpenSquare), b == '[') << int(b);
        ASSERT_EQ(bit(kClassCloseSquare), b == ']') << int(b);
      }
      if (detail::have_vector_classify()) {
        EXPECT_EQ(detail::classify_blocks_vector(table, block.data(), 5, vector.data(), 5), high);
        ASSERT_EQ(vector, bytewise) << n << " round " << round;
      }
    }
  }
}

}  // namespace
}  // namespace velmora::db
