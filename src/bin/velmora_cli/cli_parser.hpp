#pragma once
// The process command line: five top-level options (recognised only before
// the subcommand name) followed by one subcommand of the table.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bin/velmora_cli/subcommands.hpp"

namespace velmora::cli {

struct Cli {
  std::optional<std::string> tcp_addr;  // --tcp-addr, else VELMORA_ENGINE_TCP_ADDR
  std::optional<std::string> socket;    // --socket, else VELMORA_ENGINE_SOCK (a path, never empty)
  float timeout = 5.0f;                 // --timeout, seconds; the run applies its own rules to it
  bool quiet = false;                   // -q, --quiet
  std::optional<std::string> fail_log;  // --fail-log, else VELMORA_CLIENT_ERROR_LOG (never empty)
  ClientCommand command;
};

// The top-level command "velmora-cli": options, the whole table, settings.
const CommandDef& cli_command();

// Parses `args` (args[0] is the program name) with environment lookups
// through `env`. Gives the `Cli`, or the parser's error or help to show.
std::variant<Cli, ParseError> parse_cli_args(const std::vector<std::string>& args, const EnvLookup& env);

// The process environment, for `parse_cli_args`.
std::optional<std::string> process_env(const std::string& name);

// Reads the process arguments; a rejected command line or a help request
// prints the parser's text (help on standard output, errors on standard
// error) and ends the process with its status (0 for help, 2 otherwise).
Cli parse_cli(int argc, char** argv);

}  // namespace velmora::cli
