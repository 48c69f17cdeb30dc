#pragma once
// The scan's first look at a run of lines: the bytes are put into classes
// 64 at a time (one bit per byte and class), and each line's key is then
// judged from those bits alone, without building a token or calling
// anything per line. A line the bits rule out has no matching token (or is
// no entry); every other line goes to the exact test.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace velmora::db {

class Query;

// The byte classes, one bit array each.
enum ByteClass : unsigned {
  kClassLineFeed,  // "\n"
  kClassWhite,     // ASCII white space: tab, line feed, vertical tab, form feed, carriage return, space
  kClassKept,      // what normalization keeps: A-Z, a-z, 0-9
  kClassOutside,   // kept, and (lower-cased) not in the normalized search text
  kClassMark,      // "{", "(", "}", ")", "=", "\n", "[", "]", "_" and every byte above 0x7F
  kClassOpenSquare,   // "["
  kClassCloseSquare,  // "]"
  kClassCount
};

namespace detail {
// What a byte of the mark class is to a line: one that opens a group, closes
// one, shows the line is no entry when it comes first ("=", or the line feed
// ending the line), "[", "]", or one left to the exact test ("_" opening a
// placeholder, bytes above 0x7F).
enum MarkKind : unsigned char { kMarkNone, kMarkOpen, kMarkClose, kMarkNoEntry, kMarkSquareOpen, kMarkSquareClose, kMarkUnsure };
struct MarkKinds {
  unsigned char of[256] = {};
  constexpr MarkKinds() {
    of['{'] = of['('] = kMarkOpen;
    of['}'] = of[')'] = kMarkClose;
    of['='] = of['\n'] = kMarkNoEntry;
    of['['] = kMarkSquareOpen;
    of[']'] = kMarkSquareClose;
    of['_'] = kMarkUnsure;
    for (int b = 0x80; b < 256; ++b) of[b] = kMarkUnsure;
  }
};
inline constexpr MarkKinds kMarkKinds{};

// The class table of one search text: per byte, bit c set when the byte is
// in class c. The vector form takes the classes from the byte's two
// nibbles: with r = word_lo[b & 15] & word_hi[b >> 4] a byte is kept when
// one of bits 0-2 of r is set and inside the search text when one of bits
// 3-5 is; with r = mark_lo[b & 15] & mark_hi[b >> 4] it is a mark when one
// of bits 0-5 is set and white space when bit 6 or 7 is.
struct ByteClassTable {
  std::uint8_t of[256] = {};
  unsigned char word_lo[16] = {};
  unsigned char word_hi[16] = {};
  unsigned char mark_lo[16] = {};
  unsigned char mark_hi[16] = {};
  explicit ByteClassTable(std::string_view normalized);
};
// Classifies blocks of 64 bytes of p (blocks of them, every byte readable)
// into out[c * stride + block]; true when a byte is above 0x7F. The vector
// form, where the processor has it, and the byte-by-byte form give the same
// bits.
bool classify_blocks_bytewise(const ByteClassTable& t, const char* p, std::size_t blocks, std::uint64_t* out,
                              std::size_t stride);
// Whether the processor has what the vector form and the tuned line walk use
// (AVX2, BMI1/2, POPCNT).
bool have_vector_classify();
bool classify_blocks_vector(const ByteClassTable& t, const char* p, std::size_t blocks, std::uint64_t* out,
                            std::size_t stride);
}  // namespace detail

class BlockFilter {
 public:
  // The most bytes one classify() call takes.
  static constexpr std::size_t kChunk = 16 * 1024;

  explicit BlockFilter(const Query& query);
  // False when the bits can tell nothing (an empty normalized search text,
  // which every word contains); then every line goes to the exact test.
  bool usable() const { return usable_; }
  // Whether the processor has what the tuned line walk uses.
  bool tuned() const { return vector_; }

  // Classifies text (at most kChunk bytes); true when it holds a byte above
  // 0x7F. When it does not end with a line feed, its end counts as one, so
  // that its last line ends there too.
  bool classify(std::string_view text);
  // The line feeds of the classified text (its end as above) as bits: word
  // k holds bytes 64k to 64k + 63.
  const std::uint64_t* line_feeds() const { return bits_.data() + kClassLineFeed * kStride; }
  std::size_t words() const { return words_; }

  // For the line [begin, end) of the classified text, end at its line feed
  // (or the text's end): false when no token of the line's key can match or
  // the line is no entry; true when the exact test must settle it.
  template <bool Strict>
  bool may_match(std::size_t begin, std::size_t end) const;
  bool strict() const { return strict_; }

 private:
  // Bits pos to pos + 56 of class c (bit 0 for byte pos); higher bits 0.
  std::uint64_t window(unsigned c, std::size_t pos) const;
  // Whether x holds n set bits in a row.
  bool has_run(std::uint64_t x) const;

  detail::ByteClassTable table_;
  const char* text_ = nullptr;
  std::size_t size_ = 0;
  std::size_t n_;  // length of the normalized search text
  bool strict_;
  bool usable_;
  bool vector_;
  unsigned char run_shifts_[8] = {};
  unsigned run_steps_ = 0;
  // Words per class: two past the last block, as a window reads up to 8
  // bytes past its first byte and the text's end may be marked one byte
  // past it.
  static constexpr std::size_t kStride = kChunk / 64 + 2;
  std::size_t words_ = 0;
  std::vector<std::uint64_t> bits_;
};

// ---------------------------------------------------------------------------

[[gnu::always_inline]] inline std::uint64_t BlockFilter::window(unsigned c, std::size_t pos) const {
  std::uint64_t w;
  std::memcpy(&w, reinterpret_cast<const char*>(bits_.data()) + c * kStride * 8 + (pos >> 3), 8);
  return w >> (pos & 7);
}

inline bool BlockFilter::has_run(std::uint64_t x) const {
  for (unsigned k = 0; k < run_steps_; ++k) x &= x >> run_shifts_[k];
  return x != 0;
}

// The key group starts after the line's first "{" or "(" (no "=" before it)
// and ends at the first "}" or ")" after it (no "=" before that either);
// both are found among the line's marks. Only keys of at most 56 bytes of
// ASCII without "_" are judged here; their pieces, cut at white space, are
//  - a term: "[" opening a piece, its first "]" after it (with a name
//    between) ending it, the piece ending there; its normalized name is
//    the kept bytes between the brackets (marks and white space are not
//    kept, and lower-casing ASCII is what normalization does to letters);
//  - a word: a piece without "[", whose normalized text is its kept bytes.
// Anything else ("[" inside a word, "[]", "[" without "]") goes to the exact
// test. With N the normalized search text and k the kept bytes of a piece:
//  - a name must lie in N (strict: equal it): every byte in N, k <= |N|
//    (strict: k == |N|);
//  - a word w matches when N contains w (every byte in N, k <= |N|) or w
//    contains N (k > |N|, as a longer w with a byte outside N cannot equal
//    it, and |N| bytes of N's set in w, in a row when the piece keeps all
//    its bytes); strict: w equals N.
// A key none of whose pieces can pass is ruled out.
template <bool Strict>
[[gnu::always_inline]] inline bool BlockFilter::may_match(std::size_t begin, std::size_t end) const {
  const std::size_t len = end - begin;
  const unsigned char* const text = reinterpret_cast<const unsigned char*>(text_);
  std::size_t open = 0;
  // Most lines open their key group with their first byte.
  if (len == 0 || detail::kMarkKinds.of[text[begin]] != detail::kMarkOpen) {
    std::uint64_t marks = window(kClassMark, begin);
    while (true) {
      if (marks == 0) return true;  // a line longer than the window (its line feed is a mark)
      const auto q = static_cast<std::size_t>(__builtin_ctzll(marks));
      if (q >= len) return false;  // no group opens before the line's end
      const unsigned char kind = detail::kMarkKinds.of[text[begin + q]];
      if (kind == detail::kMarkOpen) {
        open = q;
        break;
      }
      if (kind == detail::kMarkNoEntry) return false;  // "=" first
      marks &= marks - 1;
    }
  }
  const std::size_t key = begin + open + 1;
  const std::uint64_t square_open = window(kClassOpenSquare, key);
  const std::uint64_t square_close = window(kClassCloseSquare, key);
  std::uint64_t marks = window(kClassMark, key) & ~(square_open | square_close);
  std::size_t key_len;
  while (true) {
    if (marks == 0) return true;  // a key longer than the window
    const auto q = static_cast<std::size_t>(__builtin_ctzll(marks));
    if (key + q >= end) return false;  // the line ends first: no entry
    const unsigned char kind = detail::kMarkKinds.of[text[key + q]];
    if (kind == detail::kMarkClose) {
      key_len = q;
      break;
    }
    if (kind == detail::kMarkNoEntry) return false;  // the key side ends first
    if (kind == detail::kMarkUnsure) return true;
    marks &= marks - 1;  // "{" or "(" inside the key
  }
  const std::uint64_t in_key = (std::uint64_t{1} << key_len) - 1;
  const std::uint64_t white = window(kClassWhite, key);
  const std::uint64_t kept = window(kClassKept, key);
  const std::uint64_t outside = window(kClassOutside, key);
  const std::size_t n = n_;
  constexpr bool strict = Strict;
  std::uint64_t words = ~white & in_key;  // bytes of the word pieces
  // Terms first: each is judged and taken out of the word pieces.
  for (std::uint64_t square = square_open & in_key; square != 0;) {
    const unsigned s = static_cast<unsigned>(__builtin_ctzll(square));
    if (s > 0 && ((white >> (s - 1)) & 1) == 0) return true;  // "[" inside a piece
    const std::uint64_t after = square_close & in_key & (~std::uint64_t{0} << (s + 1));
    if (after == 0) return true;
    const unsigned r = static_cast<unsigned>(__builtin_ctzll(after));
    if (r == s + 1) return true;                                        // "[]"
    if (r + 1 < key_len && ((white >> (r + 1)) & 1) == 0) return true;  // glued to what follows
    const std::uint64_t name = (std::uint64_t{1} << r) - (std::uint64_t{2} << s);
    const auto k = static_cast<std::size_t>(__builtin_popcountll(kept & name));
    if ((outside & name) == 0 && (strict ? k == n : k <= n)) return true;
    words &= ~((std::uint64_t{2} << r) - (std::uint64_t{1} << s));  // the term's bytes
    square &= ~((std::uint64_t{2} << r) - 1);                       // "[" in its name is text
  }
  // A word without a byte outside N's set may match, whatever its length:
  // such pieces show as runs of the word bytes that a carry from their
  // first byte crosses up to a byte that is no piece's.
  const std::uint64_t clean = words & ~outside;
  const std::uint64_t starts = words & ~(words << 1) & clean;
  const std::uint64_t past_clean = (clean + starts) & ~clean;
  if (past_clean & ~words) return true;
  // The other words hold a byte outside N's set: none equals N, and only
  // one longer than N can contain it.
  if constexpr (strict) return false;
  for (std::uint64_t rest = words; rest != 0;) {
    const unsigned s = static_cast<unsigned>(__builtin_ctzll(rest));
    const unsigned e = static_cast<unsigned>(__builtin_ctzll(~words & (~std::uint64_t{0} << s)));
    rest &= ~std::uint64_t{0} << e;
    if (e - s <= n) continue;  // not longer than N
    const std::uint64_t piece = (std::uint64_t{1} << e) - (std::uint64_t{1} << s);
    const std::uint64_t kept_here = kept & piece;
    const auto k = static_cast<std::size_t>(__builtin_popcountll(kept_here));
    if (k > n) {
      const std::uint64_t in_here = kept_here & ~outside;
      if (kept_here == piece ? has_run(in_here) : static_cast<std::size_t>(__builtin_popcountll(in_here)) >= n)
        return true;
    }
  }
  return false;
}

}  // namespace velmora::db
