// velmora_cli: the engine's command-line client. The run (run.hpp) gets the
// grammar and the request builders through its hooks.
#include <iostream>
#include <string>
#include <vector>

#include "bin/velmora_cli/client_api.hpp"
#include "bin/velmora_cli/log_export.hpp"
#include "bin/velmora_cli/run.hpp"

namespace {

using namespace velmora::cli;

// The run's view of one built command.
BuildStep build_step(ClientCommand command) {
  // The step owns its command, so it can outlive the caller's frame, and nothing is built until it
  // runs. The call moves the command away, hence `mutable`, and a step is good for one call.
  return [command = std::move(command)]() mutable -> StepOutcome {
    auto built = build_payload(std::move(command));
    if (auto* send = std::get_if<SendRequest>(&built)) return StepOutcome::send(std::move(send->payload));
    if (auto* notice = std::get_if<ShowNotice>(&built)) {
      std::cout << notice->text << '\n' << std::flush;
      return StepOutcome::nothing();
    }
    if (auto* logs = std::get_if<ExportLogs>(&built)) {
      // The export runs here to its end; nothing() then tells the run that there is no request to
      // send.
      auto exported = log_to_xlsx(logs->args.log_path, logs->args.out);
      if (!exported) return StepOutcome::failure(exported.error());
      return StepOutcome::nothing();
    }
    // The other three alternatives were handled above, so std::get cannot meet a different type
    // here.
    return StepOutcome::failure(std::get<BuildError>(built).message);
  };
}

std::variant<ParsedCli, CliExit> parse_process_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli_args(args, process_env);
  if (auto* e = std::get_if<ParseError>(&parsed)) return CliExit{e->exit_code(), e->text, e->to_stdout()};
  Cli& cli = std::get<Cli>(parsed);
  RunOptions options{cli.tcp_addr, cli.socket, cli.timeout, cli.quiet, cli.fail_log};
  // A session is handed over as a request of its own, because build_payload refuses Sub::Session.
  if (cli.command.sub() == Sub::Session)
    return ParsedCli{options, SessionRequest{cli.command.get<Sub::Session>().file}};
  return ParsedCli{options, build_step(std::move(cli.command))};
}

std::variant<BuildStep, SessionLineError> parse_line(std::vector<std::string> words) {
  auto parsed = parse_session_line(std::move(words));
  // Only the text is passed on; a line's error carries no exit code, unlike one from the process
  // arguments.
  if (auto* e = std::get_if<ParseError>(&parsed)) return SessionLineError{e->text};
  return build_step(std::move(std::get<ClientCommand>(parsed)));
}

}  // namespace

int main(int argc, char** argv) { return client_main(argc, argv, ClientHooks{parse_process_cli, parse_line}); }
