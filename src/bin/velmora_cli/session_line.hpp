#pragma once
// One `session` line in the client's own subcommand syntax: the word splitter
// (POSIX shell quoting, no expansion of any kind) and the parser of the words.
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "bin/velmora_cli/subcommands.hpp"

namespace velmora::cli {

// Splits a line into words: blanks and tabs separate words; single quotes
// keep everything literally; double quotes keep everything but the escapes
// \" \\ \$ \` and backslash-newline; outside quotes a backslash keeps the next
// character. A word that begins with '#' starts a comment to the end of the
// line. Nothing is expanded. An unterminated quote (or a trailing lone
// backslash) is an error.
velmora::Result<std::vector<std::string>> split_session_words(std::string_view line);

// The session-line command "velmora_engine": no options of its own, the
// whole table, the negative-values rule everywhere.
const CommandDef& session_line_command();

// The parser of one session line.
struct SessionLine {
  ClientCommand command;
};

// `words` starts with the program name shown in messages ("velmora-cli" from
// the session loop). Every failure, and every help request, comes back as a
// value; nothing is printed.
std::variant<ClientCommand, ParseError> parse_session_line(std::vector<std::string> words);

}  // namespace velmora::cli
