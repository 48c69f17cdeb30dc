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
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "bin/velmora_db/text.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  std::size_t begin = 0;   // position of "["
  std::size_t end = 0;     // one past "]"
  char prefix_mark = 0;    // '?', '!' or 0
  std::string_view inner;  // group 2, untrimmed
  char suffix_mark = 0;    // '?', '!' or 0
};

// The first match of the bracket pattern in s at or after byte from.
std::optional<BracketMatch> find_bracket(std::string_view s, std::size_t from);
// The match made by the "[" at open and the first "]" after it at close,
// which must be at least open + 2 ("[]" makes none). The optional marks are
// taken whenever the name between them keeps at least one character.
BracketMatch bracket_between(std::string_view s, std::size_t open, std::size_t close);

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
  // For a term, normalize_token of its name when the producer has it at
  // hand.
  std::optional<std::string_view> term_normalized;

  static TokenRef of_word(std::string_view w) { return TokenRef{w, nullptr, std::nullopt}; }
  static TokenRef of_term(const BracketTerm& t, std::optional<std::string_view> normalized = std::nullopt) {
    return TokenRef{{}, &t, normalized};
  }
};

// Reusable buffers for tokenizing many keys without allocating per line.
class KeyTokenizer {
 public:
  // Calls fn(TokenRef) for every token of key in order; fn returns true to
  // stop, and so does this function then. The references stay valid only
  // during the call of fn.
  template <class Fn>
  bool for_each_token(std::string_view key, Fn&& fn) {
    return for_each_token(key, std::memchr(key.data(), '[', key.size()) != nullptr, fn,
                          [](std::string_view) { return true; });
  }
  // Same, told whether key holds a "[" at all, and with a first test on a
  // term's normalized name: a term for which may_match gives false is passed
  // over as if fn had rejected it, before its name is made.
  template <class Fn, class MayMatch>
  bool for_each_token(std::string_view key, bool has_bracket, Fn&& fn, MayMatch&& may_match);

  // The term index a piece of the rewritten key refers to, if it is a term
  // placeholder ("__BRACKET_7__", number at most 2^64 - 1).
  static std::optional<std::uint64_t> placeholder_index(std::string_view piece);

 private:
  // Records match number index of the current key.
  void record_match(std::size_t index, const BracketMatch& m);
  // Finds every bracket match of key, for placeholders that name terms
  // beyond the one reached so far.
  void collect_all_matches(std::string_view key);
  // normalize_token of term index's name, made on first use per key.
  std::string_view normalized_name(std::size_t index);
  // Term index with its name, made on first use per key.
  const BracketTerm& term(std::size_t index);

  struct Slot {
    BracketMatch match;
    BracketTerm term;
    std::string normalized;  // the normalized name, unless it is match.inner itself
    std::size_t normalized_size = 0;
    bool normalized_in_key = false;
    bool has_normalized = false;
    bool has_term = false;
  };
  std::vector<Slot> slots_;
  std::size_t known_ = 0;   // matches found so far in the current key
  bool all_known_ = false;  // whether known_ counts every match of the key
  std::string word_;
};

// ---------------------------------------------------------------------------

template <class Fn>
bool for_each_line(std::string_view text, Fn&& fn) {
  const char* const p = text.data();
  const std::size_t n = text.size();
  std::size_t pos = 0;  // where the next line starts
  std::size_t from = 0;  // where the search for its line feed goes on
  auto line_to = [&](std::size_t nl) {
    std::size_t end = nl;
    if (end > pos && p[end - 1] == '\r') --end;
    const std::string_view line(p + pos, end - pos);
    pos = nl + 1;
    return fn(line);
  };
#if defined(__SSE2__)
  // The line feeds of 64 bytes at a time, as bits.
  const __m128i lf = _mm_set1_epi8('\n');
  for (; n - from >= 64; from += 64) {
    std::uint64_t bits = 0;
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + from + 16 * k));
      bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf)))) << (16 * k);
    }
    for (; bits != 0; bits &= bits - 1) {
      if (line_to(from + static_cast<std::size_t>(__builtin_ctzll(bits)))) return true;
    }
  }
#endif
  while (from < n) {
    const void* hit = std::memchr(p + from, '\n', n - from);
    if (hit == nullptr) break;
    const auto nl = static_cast<std::size_t>(static_cast<const char*>(hit) - p);
    if (line_to(nl)) return true;
    from = nl + 1;
  }
  if (pos < n) return fn(text.substr(pos));
  return false;
}

// Walks the key once, finding the bracket terms as it reaches them. A term
// stands in the key as the non-blank placeholder "__BRACKET_{i}__": a piece
// that is exactly one placeholder is that term, and a piece that joins a
// placeholder to other text is the word of their normalized texts
// ("bracket{i}" for the placeholder). Such a joined piece can never read as
// a placeholder itself, so only pieces without a term are checked for one
// typed by hand; only then is the whole term list needed.
template <class Fn, class MayMatch>
bool KeyTokenizer::for_each_token(std::string_view key, bool has_bracket, Fn&& fn, MayMatch&& may_match) {
  known_ = 0;
  all_known_ = false;
  const std::size_t n = key.size();
  // A text byte adds at most one byte to a word, a term at most 27
  // ("bracket" and 20 digits); room for terms is made as they come.
  if (word_.size() < n + 32) word_.resize(n + 32);
  char* word = word_.data();
  bool brackets_possible = has_bracket;

  std::size_t walked = 0;  // terms passed so far in this walk
  std::size_t wlen = 0;
  bool in_piece = false;
  std::size_t piece_start = 0;
  std::size_t atoms = 0;
  std::size_t last_atom = 0;
  bool has_text = false;

  auto start_piece = [&](std::size_t at) {
    in_piece = true;
    piece_start = at;
    atoms = 0;
    has_text = false;
    wlen = 0;
  };
  auto emit_term = [&](std::size_t index) -> bool {
    const std::string_view m = normalized_name(index);
    if (!may_match(m)) return false;
    return fn(TokenRef::of_term(term(index), m));
  };
  auto flush = [&](std::size_t piece_end) -> bool {
    in_piece = false;
    if (atoms == 1 && !has_text) return emit_term(last_atom);
    if (atoms == 0 && piece_end - piece_start >= 13 && key[piece_start] == '_') {
      if (auto index = placeholder_index(key.substr(piece_start, piece_end - piece_start))) {
        if (!all_known_) collect_all_matches(key);
        return *index < known_ ? emit_term(*index) : false;
      }
    }
    if (wlen == 0) return false;
    return fn(TokenRef::of_word(std::string_view(word, wlen)));
  };

  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(key[i]);
    if (b == '[' && brackets_possible) {
      const void* hit = std::memchr(key.data() + i + 1, ']', n - i - 1);
      if (hit == nullptr) {
        brackets_possible = false;  // no "]" left: no further term
      } else if (const auto close = static_cast<std::size_t>(static_cast<const char*>(hit) - key.data());
                 close >= i + 2) {
        const std::size_t index = walked++;
        const BracketMatch m = bracket_between(key, i, close);
        if (!all_known_) {
          record_match(index, m);
          known_ = walked;
        }
        if (!in_piece) start_piece(i);
        ++atoms;
        last_atom = index;
        if (word_.size() < wlen + 27 + (n - m.end)) {
          word_.resize(std::max(word_.size() * 2, wlen + 27 + (n - m.end)));
          word = word_.data();
        }
        std::memcpy(word + wlen, "bracket", 7);
        wlen += 7;
        wlen = static_cast<std::size_t>(std::to_chars(word + wlen, word + word_.size(), index).ptr - word);
        i = m.end;
        continue;
      }
      // "[" that starts no term: ordinary text.
    }
    if (!in_piece) {
      // A piece of only a-z and 0-9 that ends at white space or at the end
      // of the key is its own normalized word: no copy is made.
      const std::size_t j = i + plain_word_run(key.data() + i, n - i);
      if (j > i && (j == n || detail::kByteClasses.of[static_cast<unsigned char>(key[j])] == 1)) {
        if (fn(TokenRef::of_word(key.substr(i, j - i)))) return true;
        i = j;
        continue;
      }
    }
    const unsigned char cls = detail::kByteClasses.of[b];
    const std::size_t w = cls == 1 ? 1 : cls == 2 ? detail::white_space_at_slow(key, i) : 0;
    if (w != 0) {
      if (in_piece && flush(i)) return true;
      i += w;
      continue;
    }
    if (!in_piece) start_piece(i);
    has_text = true;
    const char c = detail::kNormalized.of[b];
    if (c != 0) word[wlen++] = c;
    ++i;
  }
  return in_piece && flush(n);
}

}  // namespace velmora::db
