#pragma once
// The client's grammar and requests as the client's run uses them.
//
//   Process command line:  parse_cli(argc, argv) gives the `Cli` (global
//     options and the ClientCommand); a help request prints the help on
//     standard output and exits 0, a rejected line prints the usage error on
//     standard error and exits 2. parse_cli_args(args, env) is the same
//     without printing or exiting.
//   One session line:      parse_session_text(line) splits the line (POSIX
//     quoting, no expansion, '#' comments) and parses it as a subcommand;
//     every failure and help request comes back as a value.
//   The request:           build_payload(command) gives a SendRequest (the
//     JSON object to send; request_line() writes it as one line), a
//     ShowNotice (`dashboard`: print the text, send nothing), ExportLogs
//     (`log-to-xlsx`: run the workbook export), or a BuildError (print
//     "Error: {message}"; `session` inside a session gives "Session command
//     cannot be nested").
//   JSON text from outside: read_json_bounded(text) reads with a nesting
//     bound.
#include <string>
#include <string_view>
#include <variant>

#include "bin/velmora_cli/cli_parser.hpp"
#include "bin/velmora_cli/payload.hpp"
#include "bin/velmora_cli/session_line.hpp"
#include "bin/velmora_cli/value_parsers.hpp"

namespace velmora::cli {

// The splitter refused the line (an unterminated quote); `message` is its text.
struct SessionSplitError {
  std::string message;
};
using SessionLineOutcome = std::variant<ClientCommand, SessionSplitError, ParseError>;

// Splits `line`, puts the program word "velmora-cli" in front and parses it.
SessionLineOutcome parse_session_text(std::string_view line);

// The request as it goes over the socket: compact JSON, keys in ascending
// byte order, followed by one line feed.
std::string request_line(const Payload& payload);

}  // namespace velmora::cli
