#pragma once
// The lookup tool's command line: a small table-driven parser and the
// tool's own argument table.
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velmora::db {

enum class ArgKind { Positional, Flag };

// One row of a command's argument table.
struct ArgDef {
  std::string_view id;
  ArgKind kind = ArgKind::Positional;
  char short_name = 0;          // flags only; 0 for none
  std::string_view long_name;   // flags only
  std::string_view value_name;  // shown for positionals
  std::string_view help;
  bool required = false;
};

struct CommandDef {
  std::string_view name;
  std::string_view about;
  std::vector<ArgDef> args;  // positionals in the order they are filled
  std::string_view after_help{};  // printed at the end of the help, when given
};

// What a successful parse gives: positional values and the flags present,
// both by id.
struct Matches {
  std::map<std::string, std::string, std::less<>> values;
  std::set<std::string, std::less<>> flags;
};

enum class ParseErrorKind {
  Help,              // help was asked for: not a failure, printed on stdout
  MissingRequired,   // a required positional was not given
  UnknownArgument,   // an option the command does not define
  TooManyArguments,  // more positionals than the command takes
  ArgumentTwice,     // an option given more than once
  UnexpectedValue,   // a value attached to a flag
  InvalidUtf8,       // an argument that is not valid UTF-8
};

struct ParseError {
  ParseErrorKind kind;
  std::string text;  // the whole text to print, ending with a line feed

  // 0 and standard output for help; 2 and standard error for the rest.
  int exit_status() const { return kind == ParseErrorKind::Help ? 0 : 2; }
  bool to_stdout() const { return kind == ParseErrorKind::Help; }
};

// The program name shown in usage texts: the file-name part of argv[0], or
// the command's name when there is none.
std::string program_name(const CommandDef& def, std::span<const std::string> argv);
std::string usage_text(const CommandDef& def, std::string_view program);
std::string help_text(const CommandDef& def, std::string_view program);

// Parses argv (argv[0] included) against def. Options are recognised up to a
// "--"; "-" alone is a value. Short flags may be combined ("-sh").
std::variant<Matches, ParseError> parse_command(const CommandDef& def, std::span<const std::string> argv);

// ---------------------------------------------------------------------------

struct Args {
  std::string search_string;
  std::string filename;
  bool strict = false;
  bool operator==(const Args&) const = default;
};

CommandDef define_search_args();

// Parses the lookup tool's arguments, or gives the text and status to end
// the run with.
std::variant<Args, ParseError> parse_search_command_line(std::span<const std::string> argv);

// Same, and on a usage error or a help request prints the parser's text and
// ends the process (status 2, or 0 for help).
Args parse_search_args(int argc, char** argv);

}  // namespace velmora::db
