#pragma once
// Helpers of the grammar tests: parse a session-style word list and show the
// outcome as JSON that a table row can compare with.
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bin/velmora_cli/session_line.hpp"

namespace velmora::cli::testing {

inline std::vector<std::string> words_of(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  bool in_word = false;
  for (char c : line) {
    if (c == ' ') {
      if (in_word) out.push_back(cur);
      cur.clear();
      in_word = false;
    } else {
      cur += c;
      in_word = true;
    }
  }
  if (in_word) out.push_back(cur);
  return out;
}

inline std::variant<ClientCommand, ParseError> parse_line_words(std::vector<std::string> words) {
  words.insert(words.begin(), "velmora-cli");
  return parse_session_line(std::move(words));
}

inline std::variant<ClientCommand, ParseError> parse_line(const std::string& line) {
  return parse_line_words(words_of(line));
}

// {"subcommand":..., "args":...} or {"error": kind number, "text": ...}.
inline nlohmann::json outcome_json(const std::variant<ClientCommand, ParseError>& o) {
  if (auto* c = std::get_if<ClientCommand>(&o)) return describe_client_command(*c);
  const auto& e = std::get<ParseError>(o);
  return nlohmann::json{{"error", static_cast<int>(e.kind)}, {"text", e.text}};
}

}  // namespace velmora::cli::testing
