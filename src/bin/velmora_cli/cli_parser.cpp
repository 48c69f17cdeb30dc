/*
 * Builds the grammar of the process command line and turns an argument vector into a Cli.
 * parse_cli copies argv and hands it with process_env to parse_cli_args, then either returns the
 * result or prints the parser's text and exits. parse_cli_args takes the global options out of the
 * parse result by id, then passes the same result to extract_client_command. The ids it asks for
 * must match those given in build_cli_command.
 */
#include "bin/velmora_cli/cli_parser.hpp"

#include <cstdio>
#include <cstdlib>

namespace velmora::cli {

namespace {

ArgDef option(std::string id, std::string long_name, std::string value_name, ArgKind kind, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

CommandDef build_cli_command() {
  CommandDef c;
  c.name = "velmora-cli";
  auto tcp = option("tcp_addr", "tcp-addr", "TCP_ADDR", ArgKind::Text,
                    "Override TCP endpoint (env VELMORA_ENGINE_TCP_ADDR also honored)");
  tcp.env = "VELMORA_ENGINE_TCP_ADDR";
  auto sock = option("socket", "socket", "SOCKET", ArgKind::Path,
                     "Override Unix socket path (env VELMORA_ENGINE_SOCK also honored)");
  sock.env = "VELMORA_ENGINE_SOCK";
  auto timeout = option("timeout", "timeout", "TIMEOUT", ArgKind::Float32, "Timeout in seconds for socket roundtrips");
  // Equals the 5.0f that Cli::timeout starts with; change both together.
  timeout.default_value = "5";
  auto quiet = option("quiet", "quiet", "", ArgKind::Flag, "Suppress printing engine responses");
  quiet.short_name = 'q';
  auto fail_log = option("fail_log", "fail-log", "FAIL_LOG", ArgKind::Path,
                         "Append failed commands to this log file (env VELMORA_CLIENT_ERROR_LOG)");
  fail_log.env = "VELMORA_CLIENT_ERROR_LOG";
  c.args = {tcp, sock, timeout, quiet, fail_log};
  c = define_subcommands(std::move(c));
  c.subcommand_required = true;
  c.help_when_empty = true;
  c.about = "Command-line client for velmora_engine";
  return allow_negative_values_everywhere(std::move(c));
}

// Keeps what follows the last slash: in "/usr/bin/velmora-cli" it is at index 8, so substr(9)
// gives "velmora-cli". An empty vector has no args[0], hence the fixed name.
std::string program_of(const std::vector<std::string>& args) {
  if (args.empty()) return "velmora-cli";
  const auto slash = args[0].rfind('/');
  return slash == std::string::npos ? args[0] : args[0].substr(slash + 1);
}

}  // namespace

const CommandDef& cli_command() {
  // Built on the first call only, so the returned reference stays valid for later callers.
  static const CommandDef cmd = build_cli_command();
  return cmd;
}

std::optional<std::string> process_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // Only an unset variable gives nullopt; one set to nothing gives an empty string.
  if (!v) return std::nullopt;
  return std::string(v);
}

std::variant<Cli, ParseError> parse_cli_args(const std::vector<std::string>& args, const EnvLookup& env) {
  const CommandDef& root = cli_command();
  auto outcome = parse_words(root, args, env);
  if (auto* e = std::get_if<ParseError>(&outcome)) return std::move(*e);
  auto& pr = std::get<ParseResult>(outcome);
  Cli cli;
  cli.tcp_addr = pr.take_value("tcp_addr");
  cli.socket = pr.take_value("socket");
  // cli.timeout keeps its initial value when there is no text or the text does not parse.
  if (auto t = pr.take_value("timeout"))
    if (auto f = parse_float_text(*t)) cli.timeout = *f;
  cli.quiet = pr.take_flag("quiet").value_or(false);
  cli.fail_log = pr.take_value("fail_log");
  auto cmd = extract_client_command(pr);
  if (auto* e = std::get_if<RawError>(&cmd)) return format_error(root, program_of(args), *e);
  cli.command = std::move(std::get<ClientCommand>(cmd));
  return cli;
}

Cli parse_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto outcome = parse_cli_args(args, process_env);
  if (auto* e = std::get_if<ParseError>(&outcome)) {
    std::FILE* stream = e->to_stdout() ? stdout : stderr;
    std::fputs(e->text.c_str(), stream);
    std::fflush(stream);
    // std::exit does not return, so the std::get below runs only when the variant holds a Cli.
    std::exit(e->exit_code());
  }
  return std::move(std::get<Cli>(outcome));
}

}  // namespace velmora::cli
