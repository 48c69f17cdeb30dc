// The process command line: the five top-level options, their environment
// variables, the top-level help and the outcomes without a subcommand.
#include <cmath>

#include <gtest/gtest.h>

#include "bin/velmora_cli/cli_parser.hpp"
#include "grammar_support.hpp"

namespace velmora::cli {
namespace {

using Env = std::map<std::string, std::string>;

std::variant<Cli, ParseError> run(std::vector<std::string> args, const Env& env = {},
                                  const std::string& program = "velmora-cli") {
  // The parser expects the program name as the first word, as in argv, so the cases can list just
  // the words after it.
  args.insert(args.begin(), program);
  // Variables come from the map instead of the process environment, so a variable set on the test
  // machine cannot change a result. A missing name gives nullopt while an empty value gives an
  // empty string, a difference the parser acts on. The map is captured by copy, so the callable
  // does not depend on the caller's object.
  return parse_cli_args(args, [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// A failed parse is recorded as a non-fatal failure with the parser's text, and a default Cli lets
// the calling test run on. The ASSERT macros cannot be used here because they return without a
// value.
Cli ok(std::variant<Cli, ParseError> o) {
  if (auto* e = std::get_if<ParseError>(&o)) {
    ADD_FAILURE() << e->text;
    return Cli{};
  }
  return std::move(std::get<Cli>(o));
}

TEST(GrammarCli, OptionsBeforeTheSubcommandFillTheCli) {
  const Cli c = ok(run({"--tcp-addr", "127.0.0.1:9", "--socket", "/s", "--timeout", "0.25", "-q", "--fail-log",
                        "/tmp/f.log", "status"}));
  EXPECT_EQ(c.tcp_addr, "127.0.0.1:9");
  EXPECT_EQ(c.socket, "/s");
  EXPECT_FLOAT_EQ(c.timeout, 0.25f);
  EXPECT_TRUE(c.quiet);
  EXPECT_EQ(c.fail_log, "/tmp/f.log");
  EXPECT_EQ(c.command.sub(), Sub::Status);

  const Cli d = ok(run({"status"}));
  // The optional members are tested for presence, not content, so an option holding an empty text
  // would also fail this line.
  EXPECT_FALSE(d.tcp_addr || d.socket || d.fail_log || d.quiet);
  EXPECT_FLOAT_EQ(d.timeout, 5.0f);
}

TEST(GrammarCli, TimeoutTextsAreReadAsFloats) {
  struct Case {
    const char* text;
    double want;  // NaN: expect NaN
  };
  for (const Case& c : std::vector<Case>{{"-1", -1.0},
                                         {"+2.5", 2.5},
                                         {"1e-3", 0.001f},
                                         {"inf", INFINITY},
                                         {"-Infinity", -INFINITY},
                                         {"NaN", NAN},
                                         {".5", 0.5},
                                         {"5.", 5.0}}) {
    SCOPED_TRACE(c.text);
    const Cli cli = ok(run({"--timeout", c.text, "status"}));
    // NaN is unequal even to itself, so an equality check could not pass and needs this separate
    // branch.
    if (std::isnan(c.want))
      EXPECT_TRUE(std::isnan(cli.timeout));
    else
      EXPECT_FLOAT_EQ(cli.timeout, static_cast<float>(c.want));
  }
  // The whole text must be a decimal number: a comma, a leading space, a hexadecimal prefix or an
  // exponent without digits is refused. "--quiet" is taken as the value of --timeout and then
  // fails as a number, which is why the kind is InvalidValue and not NoValue.
  for (const char* bad : {"abc", "", "1,5", " 1", "0x10", "1e", "--quiet"}) {
    SCOPED_TRACE(bad);
    auto o = run({"--timeout", bad, "status"});
    ASSERT_TRUE(std::holds_alternative<ParseError>(o));
    EXPECT_EQ(std::get<ParseError>(o).kind, ParseErrorKind::InvalidValue);
    EXPECT_EQ(std::get<ParseError>(o).exit_code(), 2);
  }
}

TEST(GrammarCli, EnvironmentFillsMissingOptionsAndLosesToGivenOnes) {
  const Env env = {{"VELMORA_ENGINE_TCP_ADDR", "h:1"},
                   {"VELMORA_ENGINE_SOCK", "/env.sock"},
                   {"VELMORA_CLIENT_ERROR_LOG", "/env.log"}};
  const Cli a = ok(run({"status"}, env));
  EXPECT_EQ(a.tcp_addr, "h:1");
  EXPECT_EQ(a.socket, "/env.sock");
  EXPECT_EQ(a.fail_log, "/env.log");
  // The same three variables are still set, so each expected value shows the command line winning
  // over the environment.
  const Cli b = ok(run({"--socket", "/cli.sock", "--fail-log", "/cli.log", "--tcp-addr", "x:2", "status"}, env));
  EXPECT_EQ(b.socket, "/cli.sock");
  EXPECT_EQ(b.fail_log, "/cli.log");
  EXPECT_EQ(b.tcp_addr, "x:2");

  // empty texts: an empty TCP address is a value, empty paths are refused
  const Cli c = ok(run({"status"}, {{"VELMORA_ENGINE_TCP_ADDR", ""}}));
  EXPECT_EQ(c.tcp_addr, "");
  const Cli d = ok(run({"--tcp-addr", "", "status"}));
  EXPECT_EQ(d.tcp_addr, "");
  for (const auto& e : std::vector<Env>{{{"VELMORA_ENGINE_SOCK", ""}}, {{"VELMORA_CLIENT_ERROR_LOG", ""}}}) {
    auto o = run({"status"}, e);
    ASSERT_TRUE(std::holds_alternative<ParseError>(o));
    EXPECT_EQ(std::get<ParseError>(o).exit_code(), 2);
  }
  // An option on the command line keeps the empty variable from being refused: the same
  // environment without --socket is an error above.
  EXPECT_EQ(ok(run({"--socket", "/ok", "status"}, {{"VELMORA_ENGINE_SOCK", ""}})).socket, "/ok");
  auto empty_socket = run({"--socket", "", "status"});
  ASSERT_TRUE(std::holds_alternative<ParseError>(empty_socket));
  EXPECT_EQ(std::get<ParseError>(empty_socket).kind, ParseErrorKind::InvalidValue);
}

TEST(GrammarCli, PathOptionsTakeAnyBytes) {
  // The byte 0xFF cannot occur in UTF-8. The length of 11 is five characters before it, the byte
  // itself and five after it.
  const std::string raw("/tmp/\xff.sock", 11);
  EXPECT_EQ(ok(run({"--socket", raw, "status"})).socket, raw);
  // The same bytes that pass as a path are refused here, because --tcp-addr is a text option and
  // must be valid UTF-8.
  auto text = run({"--tcp-addr", raw, "status"});
  ASSERT_TRUE(std::holds_alternative<ParseError>(text));
  EXPECT_EQ(std::get<ParseError>(text).kind, ParseErrorKind::InvalidUtf8);
}

struct OutcomeCase {
  std::vector<std::string> args;
  Env env;
  ParseErrorKind kind;
};

TEST(GrammarCli, RejectedLinesAndHelpRequests) {
  using K = ParseErrorKind;
  // With no words and no variables the outcome is the help shown as an error; one variable or one
  // option is enough to turn it into MissingSubcommand. A repeated option is a conflict whether
  // written as "-q -q" or "-qq". There is no version option, so -V is unknown, and -5 before the
  // subcommand is read as an option, not as a number. Asking for help wins even where required
  // arguments are missing, as in "play --help".
  const std::vector<OutcomeCase> cases = {
      {{}, {}, K::HelpOnMissingArguments},
      {{}, {{"VELMORA_ENGINE_SOCK", "/s"}}, K::MissingSubcommand},
      {{}, {{"VELMORA_ENGINE_TCP_ADDR", "h:1"}}, K::MissingSubcommand},
      {{}, {{"VELMORA_CLIENT_ERROR_LOG", "/l"}}, K::MissingSubcommand},
      {{"--quiet"}, {}, K::MissingSubcommand},
      {{"-V"}, {}, K::UnknownArgument},
      {{"--version"}, {}, K::UnknownArgument},
      {{"--timeout", "2", "--timeout", "3", "status"}, {}, K::ArgumentConflict},
      {{"-q", "-q", "status"}, {}, K::ArgumentConflict},
      {{"-qq", "status"}, {}, K::ArgumentConflict},
      {{"--timeout"}, {}, K::NoValue},
      {{"scene"}, {}, K::HelpOnMissingArguments},
      {{"-5", "status"}, {}, K::UnknownArgument},
      {{"--help"}, {}, K::DisplayHelp},
      {{"-h"}, {}, K::DisplayHelp},
      {{"help"}, {}, K::DisplayHelp},
      {{"help", "play"}, {}, K::DisplayHelp},
      {{"--quiet", "play", "--help"}, {}, K::DisplayHelp},
      {{"help", "bogus"}, {}, K::InvalidSubcommand},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets mark where each word begins and ends, so an empty word or one with a space
    // stays visible in a failure message.
    for (const auto& w : c.args) shown += "[" + w + "]";
    SCOPED_TRACE(shown);
    auto o = run(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<ParseError>(o));
    const auto& e = std::get<ParseError>(o);
    EXPECT_EQ(e.kind, c.kind) << e.text;
    // HelpOnMissingArguments is excluded on purpose: it is a usage error with status 2, while
    // requested help ends with 0 and goes to standard output.
    const bool help = c.kind == K::DisplayHelp;
    EXPECT_EQ(e.exit_code(), help ? 0 : 2);
    EXPECT_EQ(e.to_stdout(), help);
  }
}

TEST(GrammarCli, TopLevelOptionsAreNotOptionsOfTheSubcommand) {
  // after the subcommand name --quiet is a word of `play`: here its volume
  const Cli c = ok(run({"play", "a", "f", "--quiet"}));
  EXPECT_FALSE(c.quiet);
  EXPECT_EQ(c.command.get<Sub::Play>().levels.volume, "--quiet");
  // status has no open positional that could take the word, so the same --quiet that play accepted
  // as its volume is unknown here.
  auto o = run({"status", "--quiet"});
  ASSERT_TRUE(std::holds_alternative<ParseError>(o));
  EXPECT_EQ(std::get<ParseError>(o).kind, ParseErrorKind::UnknownArgument);
  // the negative-values rule reaches nested entries too
  const Cli n = ok(run({"--timeout", "-1", "transport", "set", "-4"}));
  EXPECT_FLOAT_EQ(n.timeout, -1.0f);
  // The nested action is a variant; std::get throws if another alternative was filled, which also
  // fails the test.
  EXPECT_EQ(std::get<TransportSetArgs>(n.command.get<Sub::Transport>().action).seconds, "-4");
}

TEST(GrammarCli, TopLevelHelpListsEntriesInTableOrderWithoutAliases) {
  auto o = run({"--help"});
  const std::string text = std::get<ParseError>(o).text;
  const auto start = text.find("Commands:\n");
  ASSERT_NE(start, std::string::npos);
  // The command list ends at the first blank line. The last entry's newline sits exactly at this
  // position, so the loop below steps past it and stops.
  const auto end = text.find("\n\n", start);
  std::vector<std::string> names;
  std::size_t pos = text.find('\n', start) + 1;
  while (pos < end) {
    const auto eol = text.find('\n', pos);
    std::string line = text.substr(pos, eol - pos);
    const auto first = line.find_first_not_of(' ');
    // A line is indentation, name, padding and description. The name runs to the first blank after
    // it, and the description starts at the next non-blank character.
    names.push_back(line.substr(first, line.find(' ', first) - first));
    const std::string about = line.substr(line.find_first_not_of(' ', line.find(' ', first)));
    // The list has one entry more than the table, the built-in "help". The guard keeps that entry
    // from indexing past the end of kSubcommands.
    if (names.size() <= kSubcommandCount) {
      EXPECT_EQ(about, kSubcommands[names.size() - 1].about);
    }
    pos = eol + 1;
  }
  ASSERT_EQ(names.size(), kSubcommandCount + 1);
  for (std::size_t i = 0; i < kSubcommandCount; ++i) EXPECT_EQ(names[i], kSubcommands[i].name);
  EXPECT_EQ(names.back(), "help");
  for (const char* alias : {"bgm", "object_stop", "load_bank", "scenes", "list_banks", "speak_native"})
    EXPECT_EQ(text.find(alias), std::string::npos) << alias;
  for (const char* option : {"--tcp-addr <TCP_ADDR>", "--socket <SOCKET>", "--timeout <TIMEOUT>", "-q, --quiet",
                             "--fail-log <FAIL_LOG>", "[env: VELMORA_ENGINE_TCP_ADDR=]", "[default: 5]"})
    EXPECT_NE(text.find(option), std::string::npos) << option;
  EXPECT_NE(text.find("Usage: velmora-cli [OPTIONS] <COMMAND>"), std::string::npos);
}

TEST(GrammarCli, ProgramNameComesFromTheFirstArgument) {
  // The first argument is a full path, yet the usage line must show just its last component,
  // "vcli", and the default name must not appear anywhere.
  auto o = run({"bogus"}, {}, "/opt/tools/vcli");
  const std::string text = std::get<ParseError>(o).text;
  EXPECT_NE(text.find("Usage: vcli"), std::string::npos) << text;
  EXPECT_EQ(text.find("velmora-cli"), std::string::npos);
}

TEST(GrammarCli, ProcessLineAndSessionLineAgree) {
  const std::vector<std::vector<std::string>> lines = {
      {"play", "a", "f.wav", "0.5", "-1", "--stream"}, {"tie", "a", "b", "-40"},
      {"scene", "start", "intro", "--file", "x.json"}, {"send", "play", "name=a"},
      {"rapid", "b", "p", "0.1", "--min-db", "-3"},
  };
  for (const auto& words : lines) {
    const Cli c = ok(run(words));
    // The same words take the path of a session line, without a program name or top-level options,
    // and must give an equal command. The words include negative numbers, a flag, an option with a
    // value and a nested subcommand.
    auto s = testing::parse_line_words(words);
    ASSERT_TRUE(std::holds_alternative<ClientCommand>(s));
    EXPECT_EQ(c.command, std::get<ClientCommand>(s));
  }
}

// parse_cli prints and ends the process: usage errors on standard error with
// status 2, help on standard output with status 0.
void call_parse_cli(std::vector<std::string> args) {
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which is a by-value copy that outlives the call and
  // is not resized afterwards.
  for (auto& a : args) argv.push_back(a.data());
  // argv ends with a null pointer by convention, and the count passed below leaves it out.
  argv.push_back(nullptr);
  (void)parse_cli(static_cast<int>(args.size()), argv.data());
  // 42 differs from the 0 of help and the 2 of usage errors, so the tests can tell that parse_cli
  // returned.
  std::exit(42);  // parse_cli returned: the line was accepted
}

TEST(GrammarCliDeathTest, ParseCliEndsTheProcessWithTheParsersStatus) {
  // The threadsafe style runs the test binary again for each death test instead of continuing in a
  // plain fork of this process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is matched against standard error alone. "^$" in the later checks therefore
  // demands that nothing was written there, as help belongs on standard output. The leading ::
  // keeps GoogleTest's namespace apart from the project's own testing namespace.
  EXPECT_EXIT(call_parse_cli({"velmora-cli", "play", "a"}), ::testing::ExitedWithCode(2),
              "error: the following required arguments were not provided:\n  <FILE>");
  EXPECT_EXIT(call_parse_cli({"velmora-cli", "bogus"}), ::testing::ExitedWithCode(2),
              "unrecognized subcommand 'bogus'");
  EXPECT_EXIT(call_parse_cli({"velmora-cli", "scene"}), ::testing::ExitedWithCode(2), "Usage: velmora-cli scene");
  EXPECT_EXIT(call_parse_cli({"velmora-cli", "help", "play"}), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(call_parse_cli({"velmora-cli", "--help"}), ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(call_parse_cli({"velmora-cli", "status"}), ::testing::ExitedWithCode(42), "^$");
}

}  // namespace
}  // namespace velmora::cli
