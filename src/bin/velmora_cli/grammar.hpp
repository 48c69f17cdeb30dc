#pragma once
// The client's command-line grammar engine: commands and argument definitions
// held as plain data, a parser that reads words against them, and the help and
// usage texts rendered from the same data.
//
// Words beginning with '-' may be values (negative numbers, texts such as
// "-x"): on a command with the hyphen settings, a word is a value when an
// option still waits for its value, when it follows an item of a text list,
// when it is a negative number and a positional is open, or when a positional
// is open and the word names no option of the command.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/utf8.hpp"

namespace velmora::cli {

enum class ArgKind {
  Text,      // one value, valid UTF-8
  TextList,  // one or more values (positional only here)
  Flag,      // no value; present means on
  Path,      // one value, any bytes, never empty
  Unsigned,  // one value, unsigned 64-bit decimal integer
  Float32,   // one value, a 32-bit float
};

struct ArgDef {
  std::string id;
  std::string long_name;  // empty: no long name
  char short_name = 0;    // 0: no short name
  std::vector<std::string> hidden_long_aliases;
  std::string value_name;
  ArgKind kind = ArgKind::Text;
  bool required = false;
  std::optional<std::string> default_value;
  std::string help;
  std::optional<std::string> env;  // environment variable read when absent
  bool allow_hyphen_values = false;

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return kind != ArgKind::Flag; }
};

struct CommandDef {
  std::string name;
  std::vector<std::string> aliases;  // all hidden
  std::string about;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  bool subcommand_required = false;
  bool help_when_empty = false;  // called without any word: show help (as an error)
  bool allow_hyphen_values = false;
  bool allow_negative_numbers = false;

  const CommandDef* find_subcommand(std::string_view word) const;
  static CommandDef named(std::string name) {
    CommandDef c;
    c.name = std::move(name);
    return c;
  }
};

// Values of one matched command: every value-taking argument that was given
// (or defaulted) under its id, every flag of the command with its state, and
// the matched subcommand with its own values.
struct ParseResult {
  std::string name;  // canonical name of the command these values belong to
  std::map<std::string, std::vector<std::string>, std::less<>> values;
  std::map<std::string, bool, std::less<>> flags;
  std::unique_ptr<ParseResult> sub;

  // Takes the values of `id` out (empty optional when none were stored).
  std::optional<std::vector<std::string>> take_values(std::string_view id);
  std::optional<std::string> take_value(std::string_view id);
  std::optional<bool> take_flag(std::string_view id);
  std::unique_ptr<ParseResult> take_sub() { return std::move(sub); }
};

enum class ParseErrorKind {
  DisplayHelp,             // -h, --help or help: help text, status 0, standard output
  HelpOnMissingArguments,  // a command called bare that shows its help instead
  MissingSubcommand,
  InvalidSubcommand,
  UnknownArgument,
  MissingRequiredArgument,
  NoValue,  // option at the end without its value
  InvalidValue,
  TooManyValues,     // a value attached to a flag
  ArgumentConflict,  // an argument given twice
  InvalidUtf8,
};

struct ParseError {
  ParseErrorKind kind;
  std::string text;  // the whole rendered text (help, or error with usage)

  int exit_code() const { return kind == ParseErrorKind::DisplayHelp ? 0 : 2; }
  bool to_stdout() const { return kind == ParseErrorKind::DisplayHelp; }
};

// An error before it is rendered: kind and bare message.
struct RawError {
  ParseErrorKind kind;
  std::string message;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

using ParseOutcome = std::variant<ParseResult, ParseError>;

// Parses `words` (the first is the program name; its file-name part names the
// program in usage and messages) against `root`. `env` supplies environment
// variables for arguments that name one; without it none is read.
ParseOutcome parse_words(const CommandDef& root, const std::vector<std::string>& words, const EnvLookup& env = {});

// Renders an error of the extraction with the root command's usage line.
ParseError format_error(const CommandDef& root, std::string_view program, const RawError& err);

// Help of the command reached by following `path` (names of subcommands) from
// `root`; `program` is the program name shown.
std::string render_help(const CommandDef& root, const std::vector<std::string>& path, std::string_view program);

// Turns on both hyphen settings on `cmd` and every subcommand at every depth.
CommandDef allow_negative_values_everywhere(CommandDef cmd);

// Helpers shared with the value checks.
bool is_negative_number(std::string_view word);
// Strict float syntax: optional sign, digits with optional point and
// fraction, optional exponent, or inf/infinity/nan in any case.
std::optional<float> parse_float_text(std::string_view text);
std::optional<double> parse_double_text(std::string_view text);
// Optional '+', decimal digits, fits in 64 bits.
std::optional<std::uint64_t> parse_unsigned_text(std::string_view text);

}  // namespace velmora::cli
