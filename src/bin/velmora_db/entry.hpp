#pragma once
// The key file's line format: lines, entries ({key} = {value}) and the search
// tokens of a key.
//
// The two line patterns are matched by hand-written scanners that give the
// same results as these regular expressions (Perl-style, leftmost-first,
// lazy quantifiers, \s = the Unicode White_Space set), because they run on
// every line of the file:
//   group:   [\{\(]\s*(.*?)\s*[\}\)]
//   bracket: \[([?!]?)([^\]]+?)([?!]?)\]
// The tests hold the scanners to RE2 compilations of these patterns.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bin/velmora_db/text.hpp"

namespace velmora::db {

enum class BoundaryMode : std::uint8_t { Soft, Hard, Unset };

struct BracketTerm {
  std::string name;  // trimmed and lower-cased; may be empty
  BoundaryMode prefix = BoundaryMode::Unset;
  BoundaryMode suffix = BoundaryMode::Unset;
  bool operator==(const BracketTerm&) const = default;
};

struct Word {
  std::string text;  // normalized, never empty
  bool operator==(const Word&) const = default;
};

// A key's search token: a normalized word or a copy of one bracket term.
using SearchToken = std::variant<Word, BracketTerm>;

struct LineEntry {
  std::string key;
  std::string value;
  bool operator==(const LineEntry&) const = default;
};

// The lines of a file's text: cut after every line feed, one carriage return
// before a line feed dropped, the text after the last line feed kept when it
// is not empty. The views point into text.
std::vector<std::string_view> file_lines(std::string_view text);

// Calls fn(line) for every line of text in order, as file_lines cuts them.
// fn returns true to stop; the function then returns true.
template <class Fn>
bool for_each_line(std::string_view text, Fn&& fn);

// Group 1 of the first match of the group pattern in s, or nothing.
std::optional<std::string_view> find_group(std::string_view s);

struct BracketMatch {
  std::size_t begin = 0;  // position of "["
  std::size_t end = 0;    // one past "]"
  char prefix_mark = 0;   // '?', '!' or 0
  std::string_view inner;  // group 2, untrimmed
  char suffix_mark = 0;   // '?', '!' or 0
};

// The first match of the bracket pattern in s at or after byte from.
std::optional<BracketMatch> find_bracket(std::string_view s, std::size_t from);

// The key and the value of a line, both as views into line.
struct EntryView {
  std::string_view key;
  std::string_view value;
};
std::optional<EntryView> parse_entry_view(std::string_view line);
std::optional<LineEntry> parse_entry(std::string_view line);

// The token list of a key.
std::vector<SearchToken> tokenize_key(std::string_view key);

// A token as the scan sees it, without copies: a normalized word, or a term
// of the key's term list.
struct TokenRef {
  std::string_view word;              // set for a word
  const BracketTerm* term = nullptr;  // set for a term
};

// Reusable buffers for tokenizing many keys without allocating per line.
class KeyTokenizer {
 public:
  // Calls fn(TokenRef) for every token of key in order; fn returns true to
  // stop, and so does this function then. The references stay valid only
  // during the call of fn.
  template <class Fn>
  bool for_each_token(std::string_view key, Fn&& fn);

 private:
  void collect_terms(std::string_view key);
  // The term index a piece of the rewritten key refers to, if it is a term
  // placeholder ("__BRACKET_7__", number at most 2^64 - 1).
  static std::optional<std::uint64_t> placeholder_index(std::string_view piece);

  std::vector<BracketTerm> terms_;
  std::size_t term_count_ = 0;
  std::string rewritten_;
  std::string word_;
};

// ---------------------------------------------------------------------------

template <class Fn>
bool for_each_line(std::string_view text, Fn&& fn) {
  std::size_t pos = 0;
  const std::size_t n = text.size();
  while (pos < n) {
    const void* hit = std::memchr(text.data() + pos, '\n', n - pos);
    if (hit == nullptr) return fn(text.substr(pos));
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    if (fn(text.substr(pos, end - pos))) return true;
    pos = nl + 1;
  }
  return false;
}

template <class Fn>
bool KeyTokenizer::for_each_token(std::string_view key, Fn&& fn) {
  std::string_view source = key;
  term_count_ = 0;
  if (key.find('[') != std::string_view::npos) {
    collect_terms(key);
    if (term_count_ > 0) source = rewritten_;
  }
  return for_each_piece(source, [&](std::string_view piece) {
    if (auto index = placeholder_index(piece)) {
      if (*index < term_count_) return fn(TokenRef{{}, &terms_[*index]});
      return false;
    }
    word_.clear();
    append_normalized(piece, word_);
    if (word_.empty()) return false;
    return fn(TokenRef{word_, nullptr});
  });
}

}  // namespace velmora::db
