#pragma once
// Session mode: one connection to the engine for a whole stream of commands,
// read from a file or standard input one per line. A line is a JSON request
// sent as it is (re-serialised compact and key-sorted) or a command line in
// the client's own syntax, parsed and built as a one-shot run would.
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/velmora_cli/connection.hpp"
#include "bin/velmora_cli/run.hpp"

namespace velmora::cli {

struct SessionSettings {
  std::optional<std::string> file;  // absent: read standard input
  EngineEndpoint endpoint;
  SocketTimeout timeout;
  bool quiet = false;
};

// Runs to the end of the input. Fails (status 1 for the caller) only when the
// connection cannot be opened, the command file cannot be opened, or the
// input cannot be read (a line that is not UTF-8 included); every problem of
// a single line is reported and the session goes on.
ClientResult<Done> run_session(const SessionSettings& settings, const ParseSessionLineHook& parse_line,
                               const ClientIo& io);

// A session line starting with "{": one JSON value (nesting bounded) and
// nothing but white space after it; the error is the reader's message.
std::variant<nlohmann::json, std::string> parse_json_line(std::string_view line);

}  // namespace velmora::cli
