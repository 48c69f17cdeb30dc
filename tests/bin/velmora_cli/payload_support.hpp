#pragma once
// Helpers of the request tests: a word list in, the request (or what came
// instead of one) out as JSON.
#include <gtest/gtest.h>

#include "bin/velmora_cli/client_api.hpp"
#include "grammar_support.hpp"

namespace velmora::cli::testing {

// The request of a session-style word list; otherwise {"error": message},
// {"notice": text}, {"export": [log_path, out]} or {"parse_error": text}.
inline nlohmann::json request_of(const std::vector<std::string>& words) {
  auto parsed = parse_line_words(words);
  if (auto* e = std::get_if<ParseError>(&parsed)) return {{"parse_error", e->text}};
  auto outcome = build_payload(std::move(std::get<ClientCommand>(parsed)));
  if (auto* s = std::get_if<SendRequest>(&outcome)) return s->payload;
  if (auto* e = std::get_if<BuildError>(&outcome)) return {{"error", e->message}};
  if (auto* n = std::get_if<ShowNotice>(&outcome)) return {{"notice", n->text}};
  const auto& x = std::get<ExportLogs>(outcome);
  return {{"export", {x.args.log_path, x.args.out}}};
}

struct RequestCase {
  std::vector<std::string> words;
  const char* expect;  // the exact request (or error object), types included
};

inline std::string shown(const std::vector<std::string>& words) {
  std::string s;
  for (const auto& w : words) s += "[" + w + "]";
  return s;
}

// Compares the compact texts: same keys, values and JSON number kinds.
inline void expect_requests(const std::vector<RequestCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(shown(c.words));
    EXPECT_EQ(request_of(c.words).dump(), nlohmann::json::parse(c.expect).dump());
  }
}

}  // namespace velmora::cli::testing
