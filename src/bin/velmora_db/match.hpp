#pragma once
// Matching a search text against key tokens, the scan over a file's lines,
// and the fallback printed when no entry matches.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bin/velmora_db/entry.hpp"

namespace velmora::db {

// One search: the text as typed, its normalized form and the mode.
class Query {
 public:
  Query(std::string search, bool strict);
  // With the normalized form given by the caller.
  Query(std::string search, std::string normalized, bool strict);

  const std::string& search() const { return search_; }
  const std::string& normalized() const { return normalized_; }
  bool strict() const { return strict_; }
  // The search text lower-cased (full Unicode mapping), made on first use.
  const std::string& lowered() const;

 private:
  std::string search_;
  std::string normalized_;
  bool strict_;
  mutable std::optional<std::string> lowered_;
};

// Whether one token of a key matches. normalized is normalize_token(search).
bool token_matches(const SearchToken& token, std::string_view search, std::string_view normalized,
                   bool strict);
bool token_matches(const TokenRef& token, const Query& query);

// Whether some occurrence of name in search (both lower-cased) stands where
// prefix and suffix ask: Soft at the text's edge or next to a tab, line feed
// or space, Hard at the text's edge, Unset anywhere.
bool bracket_boundary_ok(std::string_view search, std::string_view name, BoundaryMode prefix,
                         BoundaryMode suffix);

// The text printed when no entry matched, from the last non-blank line.
std::string fallback_text(std::span<const std::string_view> lines);
// Same, over the lines of a whole file text.
std::string fallback_text_of(std::string_view text);

// The trimmed value of the first entry of text whose key has a matching
// token, or nothing.
std::optional<std::string_view> find_value(std::string_view text, const Query& query);

// What the lookup prints (without the line feed): the value found or the
// fallback.
std::string search_text(std::string_view text, const Query& query);

}  // namespace velmora::db
