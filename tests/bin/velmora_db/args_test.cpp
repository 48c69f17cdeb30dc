/*
 * Feeds argument vectors to parse_search_command_line and checks the variant that comes back,
 * which holds either Args or a ParseError. A request for help also arrives as a ParseError, told
 * apart from a usage error by its kind, exit status 0 and to_stdout(). The remaining tests look at
 * the definition from define_search_args, and at program_name, which falls back on that definition
 * when the first argument yields no name.
 */
#include "bin/velmora_db/args.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::db {
namespace {

using Argv = std::vector<std::string>;

TEST(DbSearchArgs, AcceptedCommandLines) {
  // The strict flag may stand before, between or after the two positional arguments. A lone "-"
  // counts as a positional. After "--" even "-s" and "--strict" are plain values, so that case
  // yields them as search string and file name with strict still false. Empty strings and outer
  // spaces must come through unchanged.
  const std::vector<std::pair<Argv, Args>> cases = {
      {{"velmora_db", "apple", "keys.txt"}, {"apple", "keys.txt", false}},
      {{"velmora_db", "-s", "apple", "keys.txt"}, {"apple", "keys.txt", true}},
      {{"velmora_db", "apple", "--strict", "keys.txt"}, {"apple", "keys.txt", true}},
      {{"velmora_db", "apple", "keys.txt", "-s"}, {"apple", "keys.txt", true}},
      {{"velmora_db", "", "keys.txt"}, {"", "keys.txt", false}},
      {{"velmora_db", "  Big Apple!  ", " spaced name "}, {"  Big Apple!  ", " spaced name ", false}},
      {{"velmora_db", "-", "keys.txt"}, {"-", "keys.txt", false}},
      {{"velmora_db", "--", "-s", "--strict"}, {"-s", "--strict", false}},
      {{"velmora_db", "-s", "--", "-5", "keys.txt"}, {"-5", "keys.txt", true}},
      {{"velmora_db", "café", "fïle"}, {"café", "fïle", false}},
  };
  for (const auto& [argv, want] : cases) {
    auto r = parse_search_command_line(argv);
    // The message calls std::get<ParseError>, which would throw on a successful parse. gtest
    // evaluates streamed operands only once the assertion has failed, and then the variant does
    // not hold Args.
    ASSERT_TRUE(std::holds_alternative<Args>(r)) << ::testing::PrintToString(argv) << "\n"
                                                 << std::get<ParseError>(r).text;
    EXPECT_EQ(std::get<Args>(r), want) << ::testing::PrintToString(argv);
  }
}

TEST(DbSearchArgs, UsageErrorsEndWithStatusTwo) {
  struct Case {
    Argv argv;
    ParseErrorKind kind;
    std::string message;  // first line of the text
  };
  // Short flags in a cluster are taken one by one: in "-sx" the s is accepted and only '-x' is
  // reported, while "-ss" counts as the same flag given twice and is reported under its long name.
  // "-5" reads as an option, not as a number, unless "--" precedes it. "\xC3" opens a two-byte
  // UTF-8 sequence that never ends.
  const std::vector<Case> cases = {
      {{"velmora_db"}, ParseErrorKind::MissingRequired, "Error: the following required arguments were not provided:"},
      {{"velmora_db", "apple"},
       ParseErrorKind::MissingRequired,
       "Error: the following required arguments were not provided:"},
      {{"velmora_db", "a", "b", "c"}, ParseErrorKind::TooManyArguments, "Error: unexpected argument 'c' found"},
      {{"velmora_db", "--verbose", "a", "b"},
       ParseErrorKind::UnknownArgument,
       "Error: unexpected argument '--verbose' found"},
      {{"velmora_db", "-x", "a", "b"}, ParseErrorKind::UnknownArgument, "Error: unexpected argument '-x' found"},
      {{"velmora_db", "-sx", "a", "b"}, ParseErrorKind::UnknownArgument, "Error: unexpected argument '-x' found"},
      {{"velmora_db", "-5", "keys.txt"}, ParseErrorKind::UnknownArgument, "Error: unexpected argument '-5' found"},
      {{"velmora_db", "-s", "-s", "a", "b"},
       ParseErrorKind::ArgumentTwice,
       "Error: the argument '--strict' cannot be used multiple times"},
      {{"velmora_db", "-ss", "a", "b"},
       ParseErrorKind::ArgumentTwice,
       "Error: the argument '--strict' cannot be used multiple times"},
      {{"velmora_db", "--strict=yes", "a", "b"},
       ParseErrorKind::UnexpectedValue,
       "Error: unexpected value 'yes' for '--strict' found; no more were expected"},
      {{"velmora_db", "a\xFF", "b"},
       ParseErrorKind::InvalidUtf8,
       "Error: invalid UTF-8 was detected in one or more arguments"},
      {{"velmora_db", "a", "\xC3"},
       ParseErrorKind::InvalidUtf8,
       "Error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    auto r = parse_search_command_line(c.argv);
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << ::testing::PrintToString(c.argv);
    const auto& e = std::get<ParseError>(r);
    EXPECT_EQ(e.kind, c.kind) << ::testing::PrintToString(c.argv);
    EXPECT_EQ(e.exit_status(), 2);
    EXPECT_FALSE(e.to_stdout());
    // Without any line feed, find gives npos and substr yields the whole text, so the comparison
    // still works.
    EXPECT_EQ(e.text.substr(0, e.text.find('\n')), c.message) << ::testing::PrintToString(c.argv);
    EXPECT_NE(e.text.find("Usage: velmora_db [OPTIONS] <SEARCH_STRING> <FILENAME>\n"), std::string::npos) << e.text;
    EXPECT_EQ(e.text.back(), '\n');
  }
}

TEST(DbSearchArgs, MissingArgumentsAreNamed) {
  auto r = parse_search_command_line(Argv{"velmora_db", "apple"});
  const auto& e = std::get<ParseError>(r);
  EXPECT_NE(e.text.find("  <FILENAME>\n"), std::string::npos) << e.text;
  // The usage line also contains <SEARCH_STRING>, so looking for the bare name would hit even when
  // only the file name is missing. With two line feeds after it, the name matches only as the last
  // entry before a blank line.
  EXPECT_EQ(e.text.find("<SEARCH_STRING>\n\n"), std::string::npos) << e.text;
}

TEST(DbSearchArgs, HelpGoesToStandardOutputWithStatusZero) {
  // Help wins over a missing file name and is found inside a cluster: "-sh" sets strict and then
  // asks for help. The directory in the first argument must not show up in the usage line checked
  // below.
  for (const Argv& argv :
       {Argv{"/usr/local/bin/velmora_db", "--help"}, Argv{"/usr/local/bin/velmora_db", "-h"},
        Argv{"/usr/local/bin/velmora_db", "apple", "-sh"}, Argv{"/usr/local/bin/velmora_db", "a", "b", "--help"}}) {
    auto r = parse_search_command_line(argv);
    ASSERT_TRUE(std::holds_alternative<ParseError>(r)) << ::testing::PrintToString(argv);
    const auto& e = std::get<ParseError>(r);
    EXPECT_EQ(e.kind, ParseErrorKind::Help);
    EXPECT_EQ(e.exit_status(), 0);
    EXPECT_TRUE(e.to_stdout());
    for (const char* part :
         {"Search for key=value pairs in a file\n", "Usage: velmora_db [OPTIONS] <SEARCH_STRING> <FILENAME>\n",
          "<SEARCH_STRING>  String to search for\n", "<FILENAME>       File to search in\n",
          "-s, --strict  Strict mode: only exact word matches (no substring matching)\n",
          "-h, --help    Print help\n", "\nFile format: ", "  {big [?red] apple} = {fruit}\n"}) {
      EXPECT_NE(e.text.find(part), std::string::npos) << part << "\n---\n" << e.text;
    }
  }
  // Nothing after "--" is an option, help included.
  auto r = parse_search_command_line(Argv{"velmora_db", "--", "--help", "keys.txt"});
  ASSERT_TRUE(std::holds_alternative<Args>(r));
  EXPECT_EQ(std::get<Args>(r).search_string, "--help");
}

TEST(DbSearchArgs, ProgramNameComesFromTheFirstArgument) {
  const auto def = define_search_args();
  EXPECT_EQ(program_name(def, Argv{"/opt/tools/lookup"}), "lookup");
  EXPECT_EQ(program_name(def, Argv{"velmora_db"}), "velmora_db");
  // With no arguments, or with a path that ends in a slash, there is no last path component to
  // use, so the name comes from the definition, which is spelled with a hyphen.
  EXPECT_EQ(program_name(def, Argv{}), "velmora-db");
  EXPECT_EQ(program_name(def, Argv{"/bin/"}), "velmora-db");
}

TEST(DbSearchArgs, TableDefinesTheCommand) {
  const auto def = define_search_args();
  EXPECT_EQ(def.name, "velmora-db");
  EXPECT_EQ(def.about, "Search for key=value pairs in a file");
  // This has to be an ASSERT, because the checks below index the vector and would read past its
  // end if it were shorter.
  ASSERT_EQ(def.args.size(), 3u);
  EXPECT_EQ(def.args[0].id, "search_string");
  EXPECT_EQ(def.args[1].id, "filename");
  EXPECT_EQ(def.args[2].id, "strict");
  EXPECT_EQ(def.args[2].short_name, 's');
  EXPECT_EQ(def.args[2].long_name, "strict");
  EXPECT_FALSE(def.args[2].required);
}

}  // namespace
}  // namespace velmora::db
