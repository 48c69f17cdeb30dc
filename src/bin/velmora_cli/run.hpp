#pragma once
// One run of the client: parse the command line, resolve the engine endpoint
// and the time-out, then either run session mode or build the request, do the
// one-shot exchange, keep the fail log and report.
//
// Parsing and payload building come in through `ClientHooks`, so the run
// knows nothing of the subcommand table: a parsed command is handed back as a
// build step that gives a request, nothing to send, or an error text.
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/velmora_cli/connection.hpp"

namespace velmora::cli {

// What the run reads of the parsed top-level options.
struct RunOptions {
  std::optional<std::string> tcp_addr;
  std::optional<std::string> socket;
  float timeout = 5.0f;
  bool quiet = false;
  std::optional<std::string> fail_log;
};

// The outcome of building one command.
struct StepOutcome {
  enum class Kind { Send, Nothing, Error };
  Kind kind = Kind::Nothing;
  nlohmann::json request;  // Kind::Send
  std::string error;       // Kind::Error, shown as "Error: {}"

  static StepOutcome send(nlohmann::json request) { return {Kind::Send, std::move(request), {}}; }
  static StepOutcome nothing() { return {Kind::Nothing, {}, {}}; }
  static StepOutcome failure(std::string text) { return {Kind::Error, {}, std::move(text)}; }
};

// A parsed command other than `session`: building it gives the outcome.
using BuildStep = std::function<StepOutcome()>;

// The `session` subcommand: the optional command file (absent: standard input).
struct SessionRequest {
  std::optional<std::string> file;
};

struct ParsedCli {
  RunOptions options;
  std::variant<SessionRequest, BuildStep> command;
};

// The command line ended the run before it began (usage error, help): the
// text goes to the named stream and the run ends with the status.
struct CliExit {
  int status = 2;
  std::string text;
  bool to_stdout = false;
};

using ParseCliHook = std::function<std::variant<ParsedCli, CliExit>(int argc, char** argv)>;

// One session line, already split into words with the program word first:
// the build step of its command, or the parser's rendered error (or help).
struct SessionLineError {
  std::string text;
};
using ParseSessionLineHook = std::function<std::variant<BuildStep, SessionLineError>(std::vector<std::string> words)>;

struct ClientHooks {
  ParseCliHook parse_cli;
  ParseSessionLineHook parse_session_line;
};

// Where a run reads and writes; the process's standard streams by default.
struct ClientIo {
  int in_fd = 0;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
};
ClientIo standard_io();

// First rule that applies: TCP address, Unix socket option, default socket.
EngineEndpoint resolve_endpoint(const RunOptions& options);

// Seconds (a 32-bit float) to the socket time-out: values <= 0 become 5, the
// exact value is rounded to the nearest nanosecond, ties to even. NaN,
// infinities and 2^64 seconds or more have no duration and are refused.
ClientResult<SocketTimeout> effective_timeout(float seconds);

// Whether a reply reports an error: after leading white space, "error:" in
// any letter case.
bool reply_is_error(std::string_view reply);

// The whole run; returns the exit status.
int client_run(int argc, char** argv, const ClientHooks& hooks, const ClientIo& io);

// The process entry: standard descriptors made safe, broken-pipe ignored,
// then client_run on the standard streams.
int client_main(int argc, char** argv, const ClientHooks& hooks);

}  // namespace velmora::cli
