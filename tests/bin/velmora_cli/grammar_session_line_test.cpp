// Splitting a session line into words (POSIX quoting, no expansion) and
// parsing the words without ever printing or ending the process.
#include <gtest/gtest.h>

#include "grammar_support.hpp"

namespace velmora::cli {
namespace {

// Two stages are tested apart and then joined: split_session_words turns a line into words or an
// error, and parse_session_line turns words, the program word first, into a ClientCommand or a
// ParseError. The split cases compare whole word lists, so an empty quoted word and no word at all
// are different results. Later tests send split words through parse_line_words, which puts the
// program word in front, or call the parser directly with a full word list. The last one parses
// the same words before and after a failing line to show that no state is carried over.
struct SplitCase {
  std::string line;
  std::vector<std::string> words;
};

TEST(GrammarSessionLine, SplitsWithPosixQuotingAndNoExpansion) {
  // In these rows a backslash within double quotes is dropped ahead of a double quote, a
  // backslash, a dollar sign or a backquote, while "h\i" keeps it; within single quotes it is
  // plain text. A # opens a comment only where a word would start, so b#c stays whole.
  const std::vector<SplitCase> cases = {
      {"status", {"status"}},
      {"  play  a\tb.wav ", {"play", "a", "b.wav"}},
      {"speak ch 'hello world'", {"speak", "ch", "hello world"}},
      {"speak ch \"hello world\"", {"speak", "ch", "hello world"}},
      {"a 'it''s'", {"a", "its"}},
      {"a \"it's\"", {"a", "it's"}},
      {"a 'say \"hi\"'", {"a", "say \"hi\""}},
      {R"(a "x\"y" "b\\c" "d\$e" "f\`g" "h\i")", {"a", "x\"y", "b\\c", "d$e", "f`g", "h\\i"}},
      {R"(a x\ y \'q\' \\)", {"a", "x y", "'q'", "\\"}},
      {"a 'back\\slash'", {"a", "back\\slash"}},
      {"a $HOME ~ *.wav `cmd` $(x)", {"a", "$HOME", "~", "*.wav", "`cmd`", "$(x)"}},
      {"status # ask the engine", {"status"}},
      {"# all comment", {}},
      {"a b#c", {"a", "b#c"}},
      {"a '#not' \"#nor\"", {"a", "#not", "#nor"}},
      {"layer b p ''", {"layer", "b", "p", ""}},
      {"a \"\" x", {"a", "", "x"}},
      {"a pre'mid'\"post\"", {"a", "premidpost"}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = split_session_words(c.line);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, c.words);
  }
}

TEST(GrammarSessionLine, UnterminatedQuotesAreErrors) {
  // The third line reads a "b\" once the C++ escapes are undone: the backslash takes the second
  // quote as text, so the word stays open. The last line ends in a backslash with nothing left to
  // escape.
  for (const char* line : {"speak ch \"hello", "speak ch 'hello", "a \"b\\\"", "a 'x'\"y", "a \\"}) {
    SCOPED_TRACE(line);
    auto r = split_session_words(line);
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().empty());
  }
}

TEST(GrammarSessionLine, ParsedLinesBecomeCommandsAndFailuresComeBackAsValues) {
  auto split_parse = [](const std::string& line) {
    auto words = split_session_words(line);
    // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this lambda
    // has to return a variant.
    EXPECT_TRUE(words.ok());
    return testing::parse_line_words(*words);
  };
  auto a = split_parse("status # ask the engine");
  ASSERT_TRUE(std::holds_alternative<ClientCommand>(a));
  EXPECT_EQ(std::get<ClientCommand>(a).sub(), Sub::Status);

  auto b = split_parse("speak ch 'two words' --rate -2");
  ASSERT_TRUE(std::holds_alternative<ClientCommand>(b));
  const auto& speak = std::get<ClientCommand>(b).get<Sub::Speak>();
  EXPECT_EQ(speak.text, "two words");
  EXPECT_EQ(speak.rate, "-2");

  auto c = split_parse("volume-all -6");
  ASSERT_TRUE(std::holds_alternative<ClientCommand>(c));
  EXPECT_EQ(std::get<ClientCommand>(c).get<Sub::VolumeAll>().volume, "-6");

  // no top-level options in a session line
  auto d = split_parse("--quiet status");
  ASSERT_TRUE(std::holds_alternative<ParseError>(d));
  EXPECT_EQ(std::get<ParseError>(d).kind, ParseErrorKind::UnknownArgument);

  // only the program word: the help of the session-line command, as an error
  auto e = parse_session_line({"velmora-cli"});
  ASSERT_TRUE(std::holds_alternative<ParseError>(e));
  EXPECT_EQ(std::get<ParseError>(e).kind, ParseErrorKind::HelpOnMissingArguments);
  EXPECT_NE(std::get<ParseError>(e).text.find("Commands:"), std::string::npos);

  // a help request is a value whose text is the help of `play`
  auto f = split_parse("play --help");
  ASSERT_TRUE(std::holds_alternative<ParseError>(f));
  EXPECT_EQ(std::get<ParseError>(f).kind, ParseErrorKind::DisplayHelp);
  EXPECT_NE(std::get<ParseError>(f).text.find("Play a track once"), std::string::npos);

  // the program word names the program in messages
  auto g = parse_session_line({"/usr/local/bin/velmora-cli", "bogus"});
  ASSERT_TRUE(std::holds_alternative<ParseError>(g));
  // The bare name must follow "Usage: " directly, so the directories of the first word may not
  // show up there.
  EXPECT_NE(std::get<ParseError>(g).text.find("Usage: velmora-cli <COMMAND>"), std::string::npos);
  EXPECT_EQ(std::get<ParseError>(g).text.find("velmora_engine"), std::string::npos);
}

TEST(GrammarSessionLine, EqualWordsGiveEqualResults) {
  const std::vector<std::string> words = {"velmora-cli", "tie", "a", "b", "-40", "-30"};
  auto first = parse_session_line(words);
  auto second = parse_session_line(words);
  ASSERT_TRUE(std::holds_alternative<ClientCommand>(first));
  EXPECT_EQ(std::get<ClientCommand>(first), std::get<ClientCommand>(second));
  // a failing line leaves nothing behind for the next one
  auto bad = parse_session_line({"velmora-cli", "tie", "a"});
  ASSERT_TRUE(std::holds_alternative<ParseError>(bad));
  auto third = parse_session_line(words);
  EXPECT_EQ(std::get<ClientCommand>(third), std::get<ClientCommand>(first));
}

}  // namespace
}  // namespace velmora::cli
