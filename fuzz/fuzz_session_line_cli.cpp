// Fuzz target: one session line from outside goes through the word splitter,
// the session-line parser and the request builder; JSON text through the
// bounded reader. None of them may crash, hang or throw.
// fuzz-sources: src/bin/velmora_cli/args.cpp src/bin/velmora_cli/cli_parser.cpp src/bin/velmora_cli/client_api.cpp src/bin/velmora_cli/grammar.cpp src/bin/velmora_cli/payload_batch.cpp src/bin/velmora_cli/payload_dispatch.cpp src/bin/velmora_cli/payload_effects.cpp src/bin/velmora_cli/payload_misc.cpp src/bin/velmora_cli/payload_play.cpp src/bin/velmora_cli/session_line.cpp src/bin/velmora_cli/subcommands.cpp src/bin/velmora_cli/value_parsers.cpp src/base/*.cpp
#include <cstddef>
#include <cstdint>
#include <string>

#include "bin/velmora_cli/client_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = velmora::cli::parse_session_text(text);
  if (auto* cmd = std::get_if<velmora::cli::ClientCommand>(&parsed)) {
    auto built = velmora::cli::build_payload(std::move(*cmd));
    if (auto* req = std::get_if<velmora::cli::SendRequest>(&built)) (void)velmora::cli::request_line(req->payload);
  }
  (void)velmora::cli::read_json_bounded(text);
  return 0;
}
