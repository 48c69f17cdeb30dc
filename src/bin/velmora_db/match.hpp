#pragma once
// Matching a search text against key tokens, the scan over a file's lines,
// and the fallback printed when no entry matches.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bin/velmora_db/block_filter.hpp"
#include "bin/velmora_db/entry.hpp"
#include "bin/velmora_db/text.hpp"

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

// Tests tokens against one query, reusing its buffers between tests.
class Matcher {
 public:
  explicit Matcher(const Query& query);
  bool matches(const TokenRef& token);
  // The whole test of a `Word` token with the normalized text w.
  bool word_matches(std::string_view w) const;
  // The part of the term test that needs only the normalized name m: false
  // means the term cannot match.
  bool term_may_match(std::string_view m) const;

 private:
  bool may_lie_inside(std::string_view x) const;
  // m is normalize_token(t.name).
  bool term_matches(const BracketTerm& t, std::string_view m);
  bool marks_ok(const BracketTerm& t);

  const Query& query_;
  bool in_normalized_[256] = {};  // bytes that occur in the normalized search text
  std::string normalized_name_;
  std::string lowered_name_;
};

// The scan's first test of an entry's key: one pass over its bytes that
// builds no token and tells whether any token of the key may match. It cuts
// the key into the pieces the tokenizer cuts (white space outside the
// bracket matches, found in the same order) and gives true as soon as
//  - a piece that makes a `Word` passes the whole word test on its
//    normalized text (the placeholders of glued terms included),
//  - a piece that is one bracket term passes the part of the term test that
//    needs only normalize_token of its name (Matcher::term_may_match), or
//  - a piece reads as a placeholder typed by hand, whose term the full walk
//    resolves.
// Every token of a key is one of these, and each test is true for every
// token that matches, so a key it rejects has no matching token; a key it
// passes is then tested token by token.
class KeyFilter {
 public:
  explicit KeyFilter(const Query& query);
  // The key side of a line starts at begin, right after the opening brace
  // or parenthesis, and the key group ends at the first "}" or ")"; e is
  // the line's end. False also when the line cannot be an entry, as "="
  // or the line's end comes first.
  bool may_match(const char* begin, const char* e);

 private:
  // The first, quick part of may_match for keys of ASCII words and of
  // bracket terms that stand alone as pieces: Reject when no token of the
  // key can match (or the line is no entry), Pass as soon as a token passes
  // its test, Unsure at anything else (a byte above 0x7F, "[" glued to
  // text, "_" opening a piece, a "[" without its "]"), which the full walk
  // settles.
  enum class Quick : unsigned char { Reject, Pass, Unsure };
  Quick quick_test(const char* s, std::size_t n);
  bool may_match_walk(const char* begin, const char* e);
  // may_match, inlined into the scan.
  bool may_match_inline(const char* begin, const char* e);
  friend class Scanner;
  // The term test's first part for the term whose brackets stand at open
  // and close.
  bool term_may_match(std::string_view key, std::size_t open, std::size_t close);
  std::string_view glued_word(std::string_view key, std::size_t begin, std::size_t end, std::size_t first);

  Matcher matcher_;
  bool strict_;
  bool in_normalized_[256] = {};  // bytes that occur in the normalized search text
  // Per byte inside a bracket term: dropped by normalization (0), kept and
  // in the normalized search text (1), kept and not in it, above 0x7F, or
  // a byte that ends the term or the key ("]", "}", ")", "=").
  static constexpr unsigned char kInnerInside = 1, kInnerOutside = 2, kInnerHigh = 3, kInnerStop = 4;
  unsigned char inner_class_[256] = {};
  std::size_t normalized_size_;
  const char* normalized_data_;  // the query's normalized text
  std::string word_;        // a piece's normalized text, when it is not the piece itself
  std::string name_;        // a term's normalized name
  std::string lowered_;     // a non-ASCII term's name, lower-cased
  std::string quick_name_;  // the quick test's normalized term name, at most normalized_size_ bytes
};

// ---------------------------------------------------------------------------

namespace detail {
// Whether a and b hold the same len bytes, without a library call for the
// short texts words are.
inline bool same_bytes(const char* a, const char* b, std::size_t len) {
  std::size_t i = 0;
  for (; len - i >= 8; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    if (x != y) return false;
  }
  for (; i < len; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
}  // namespace detail

// Whether x could lie inside the normalized search text: no longer than it
// and made of bytes that occur in it.
inline bool Matcher::may_lie_inside(std::string_view x) const {
  if (x.size() > query_.normalized().size()) return false;
  for (char c : x) {
    if (!in_normalized_[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

[[gnu::always_inline]] inline bool Matcher::word_matches(std::string_view w) const {
  const std::string& n = query_.normalized();
  if (query_.strict() || w.size() == n.size()) return w.size() == n.size() && detail::same_bytes(w.data(), n.data(), w.size());
  if (w.size() > n.size()) return contains(w, n);
  return may_lie_inside(w) && contains(n, w);
}

// Whether one token of a key matches. normalized is normalize_token(search).
bool token_matches(const SearchToken& token, std::string_view search, std::string_view normalized, bool strict);

// Whether some occurrence of name in search (both lower-cased) stands where
// prefix and suffix ask: Soft at the text's edge or next to a tab, line feed
// or space, Hard at the text's edge, Unset anywhere.
bool bracket_boundary_ok(std::string_view search, std::string_view name, BoundaryMode prefix, BoundaryMode suffix);

// The text printed when no entry matched, from the last non-blank line.
std::string fallback_text(std::span<const std::string_view> lines);

// The scan of a file's lines in order, fed in pieces: the first entry whose
// key has a matching token gives the result, else the fallback of the last
// non-blank line.
class Scanner {
 public:
  explicit Scanner(const Query& query);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The next whole lines of the file. Every piece but the file's last ends
  // with a line feed.
  void feed(std::string_view lines);
  // The same for lines not yet checked to be valid UTF-8: each run of them
  // is checked before it is scanned (after a match, the rest only checked);
  // false at the first run that is not valid, and what was found then no
  // longer matters.
  bool feed_checked(std::string_view lines);
  bool matched() const { return found_.has_value(); }
  // Takes over what `next`, fed the lines right after the ones fed here,
  // found: its match when this scanner has none, else nothing; its last
  // non-blank line. The two then stand as one scanner fed all the lines.
  void follow_with(const Scanner& next);
  // The matching entry's trimmed value, or the fallback.
  std::string result() const;

 private:
  bool scan_line(std::string_view line);
  bool scan_key(const char* open, const char* e);
  // The lines in runs of at most BlockFilter::kChunk bytes, each classified
  // and its lines judged from the classes; false at invalid UTF-8 when
  // check is set.
  bool scan_runs(std::string_view lines, bool check);
  template <bool Strict>
  bool scan_run(std::string_view run);
  template <bool Strict>
  bool scan_run_tuned(std::string_view run);
  template <bool Strict>
  bool scan_run_plain(std::string_view run);
  bool scan_line_of_run(std::string_view run, std::size_t begin, std::size_t end);
  void note_last_non_blank(std::string_view lines);

  BlockFilter block_;
  KeyFilter filter_;
  Matcher matcher_;
  KeyTokenizer tokenizer_;
  std::optional<std::string> found_;
  std::string last_non_blank_;  // trimmed
};

// What the lookup prints for a whole file text (without the line feed).
std::string search_text(std::string_view text, const Query& query);

}  // namespace velmora::db
