/*
 * Turns one typed session line into a command or an error value, and a payload into its wire line.
 */
#include "bin/velmora_cli/client_api.hpp"

namespace velmora::cli {

SessionLineOutcome parse_session_text(std::string_view line) {
  auto words = split_session_words(line);
  if (!words) return SessionSplitError{words.error()};
  std::vector<std::string> all;
  all.reserve(words->size() + 1);
  all.emplace_back("velmora-cli");
  for (auto& w : *words) all.push_back(std::move(w));
  auto parsed = parse_session_line(std::move(all));
  if (auto* e = std::get_if<ParseError>(&parsed)) return std::move(*e);
  return std::move(std::get<ClientCommand>(parsed));
}

std::string request_line(const Payload& payload) {
  // The replace handler substitutes U+FFFD for invalid UTF-8, where a plain dump() would throw.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace velmora::cli
