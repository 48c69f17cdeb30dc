#include "bin/velmora_db/match.hpp"

#include <re2/re2.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bin/velmora_db/text.hpp"

namespace velmora::db {

namespace {

bool is_boundary_byte(char c) { return c == '\t' || c == '\n' || c == ' '; }


// Both texts already lower-cased.
bool boundary_ok_lowered(std::string_view s, std::string_view t, BoundaryMode prefix, BoundaryMode suffix) {
  auto start_ok = [&](std::size_t p) {
    switch (prefix) {
      case BoundaryMode::Soft: return p == 0 || is_boundary_byte(s[p - 1]);
      case BoundaryMode::Hard: return p == 0;
      case BoundaryMode::Unset: return true;
    }
    return false;
  };
  auto end_ok = [&](std::size_t end) {
    switch (suffix) {
      case BoundaryMode::Soft: return end == s.size() || is_boundary_byte(s[end]);
      case BoundaryMode::Hard: return end == s.size();
      case BoundaryMode::Unset: return true;
    }
    return false;
  };
  if (t.empty()) {
    // An empty name occurs at every character boundary, the end included.
    for (std::size_t p = 0; p <= s.size(); ++p) {
      if (p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) continue;
      if (start_ok(p) && end_ok(p)) return true;
    }
    return false;
  }
  for (std::size_t p = s.find(t); p != std::string_view::npos; p = s.find(t, p + 1)) {
    if (start_ok(p) && end_ok(p + t.size())) return true;
  }
  return false;
}

const RE2& wrapped_re() {
  static const RE2 re = [] {
    const std::string ws = white_space_class();
    return "^" + ws + "*[\\{\\(\\[]" + ws + "*(.*?)" + ws + "*[\\}\\)\\]]" + ws + "*$";
  }();
  if (!re.ok()) {
    std::fprintf(stderr, "internal error: bad fallback pattern: %s\n", re.error().c_str());
    std::abort();
  }
  return re;
}

// The fallback given the last non-blank line, trimmed (empty for none).
std::string fallback_of_line(std::string_view trimmed) {
  constexpr const char* kMisc = "misc";
  if (trimmed.empty() || trimmed.find('=') != std::string_view::npos) return kMisc;
  std::string group;
  if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), wrapped_re(), &group)) {
    return group;
  }
  return kMisc;
}

// The last non-blank line of text, trimmed, or nothing. Trimming removes a
// carriage return before a line feed, so cutting at line feeds alone finds
// the same line as file_lines.
std::optional<std::string_view> last_non_blank(std::string_view text) {
  std::size_t end = text.size();
  while (true) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view t = trim(text.substr(begin, end - begin));
    if (!t.empty()) return t;
    if (nl == std::string_view::npos) return std::nullopt;
    end = nl;
  }
}

// Byte classes for finding the key group before the first "=".
struct KeySideBytes {
  unsigned char open[256] = {};   // 1 for "=", 2 for "{" and "("
  unsigned char close[256] = {};  // 1 for "=", 2 for "}" and ")", 3 for "["
  constexpr KeySideBytes() {
    open['='] = close['='] = 1;
    open['{'] = open['('] = 2;
    close['}'] = close[')'] = 2;
    close['['] = 3;
  }
};
constexpr KeySideBytes kKeySide{};

// The first "=", "}" or ")" in [p, e), or e; sets has_bracket when a "["
// comes before it.
const char* find_key_close(const char* p, const char* e, bool& has_bracket) {
#if defined(__SSE2__)
  const __m128i eq = _mm_set1_epi8('=');
  const __m128i brace = _mm_set1_epi8('}');
  const __m128i paren = _mm_set1_epi8(')');
  const __m128i square = _mm_set1_epi8('[');
  while (e - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i stop =
        _mm_or_si128(_mm_cmpeq_epi8(v, eq), _mm_or_si128(_mm_cmpeq_epi8(v, brace), _mm_cmpeq_epi8(v, paren)));
    const unsigned stop_bits = static_cast<unsigned>(_mm_movemask_epi8(stop));
    const unsigned square_bits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, square)));
    if (stop_bits != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stop_bits));
      if ((square_bits & ((1u << at) - 1u)) != 0) has_bracket = true;
      return p + at;
    }
    if (square_bits != 0) has_bracket = true;
    p += 16;
  }
#endif
  for (; p < e; ++p) {
    const unsigned char cls = kKeySide.close[static_cast<unsigned char>(*p)];
    if (cls == 0) continue;
    if (cls != 3) break;
    has_bracket = true;
  }
  return p;
}

}  // namespace

Query::Query(std::string search, bool strict)
    : search_(std::move(search)), normalized_(normalize_token(search_)), strict_(strict) {}

Query::Query(std::string search, std::string normalized, bool strict)
    : search_(std::move(search)), normalized_(std::move(normalized)), strict_(strict) {}

const std::string& Query::lowered() const {
  if (!lowered_) lowered_ = to_lower_full(search_);
  return *lowered_;
}

Matcher::Matcher(const Query& query) : query_(query) {
  for (char c : query.normalized()) in_normalized_[static_cast<unsigned char>(c)] = true;
}

bool Matcher::matches(const TokenRef& token) {
  if (token.term != nullptr) {
    if (token.term_normalized) return term_matches(*token.term, *token.term_normalized);
    return term_matches(*token.term, normalize_into(token.term->name, normalized_name_));
  }
  return word_matches(token.word);
}


bool Matcher::marks_ok(const BracketTerm& t) {
  if (t.prefix == BoundaryMode::Unset && t.suffix == BoundaryMode::Unset) return true;
  assign_lower_full(t.name, lowered_name_);
  return boundary_ok_lowered(query_.lowered(), lowered_name_, t.prefix, t.suffix);
}

bool Matcher::term_may_match(std::string_view m) const {
  const std::string& n = query_.normalized();
  if (query_.strict()) return m == n;
  return may_lie_inside(m) && contains(n, m);
}

bool Matcher::term_matches(const BracketTerm& t, std::string_view m) {
  const std::string& n = query_.normalized();
  if (query_.strict()) return m == n && marks_ok(t);
  if (!may_lie_inside(m) || !contains(n, m)) return false;
  // Every piece of the name must occur in the normalized search text as it
  // is, so a piece with any character besides a-z and 0-9 never does.
  const bool pieces_ok =
      !for_each_piece(t.name, [&](std::string_view piece) { return !contains(n, to_lower_full(piece)); });
  return pieces_ok && marks_ok(t);
}

bool token_matches(const SearchToken& token, std::string_view search, std::string_view normalized, bool strict) {
  const Query q{std::string(search), std::string(normalized), strict};
  Matcher m(q);
  if (const auto* w = std::get_if<Word>(&token)) return m.matches(TokenRef::of_word(w->text));
  return m.matches(TokenRef::of_term(std::get<BracketTerm>(token)));
}

bool bracket_boundary_ok(std::string_view search, std::string_view name, BoundaryMode prefix, BoundaryMode suffix) {
  return boundary_ok_lowered(to_lower_full(search), to_lower_full(name), prefix, suffix);
}

std::string fallback_text(std::span<const std::string_view> lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view t = trim(*it);
    if (!t.empty()) return fallback_of_line(t);
  }
  return fallback_of_line({});
}

KeyFilter::KeyFilter(const Query& query)
    : matcher_(query),
      strict_(query.strict()),
      normalized_size_(query.normalized().size()),
      normalized_data_(query.normalized().data()),
      word_(32, '\0'),
      quick_name_(normalized_size_ + 1, '\0') {
  for (char c : query.normalized()) in_normalized_[static_cast<unsigned char>(c)] = true;
  for (int b = 0; b < 256; ++b) {
    const char m = detail::kNormalized.of[b];
    if (b >= 0x80) {
      inner_class_[b] = kInnerHigh;
    } else if (b == ']' || b == '}' || b == ')' || b == '=') {
      inner_class_[b] = kInnerStop;
    } else if (m != 0) {
      inner_class_[b] = in_normalized_[static_cast<unsigned char>(m)] ? kInnerInside : kInnerOutside;
    }
  }
}

bool KeyFilter::term_may_match(std::string_view key, std::size_t open, std::size_t close) {
  const BracketMatch m = bracket_between(key, open, close);
  std::string_view name = m.inner;
  for (const char ch : m.inner) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      // Lower-casing may turn a non-ASCII character into ASCII letters (the
      // Kelvin sign into "k"): the name is made as the term makes it.
      assign_lower_full(trim(m.inner), lowered_);
      name = lowered_;
      break;
    }
  }
  // For ASCII, trimming and lower-casing change nothing that normalization
  // keeps: this is normalize_token of the name.
  return matcher_.term_may_match(normalize_into(name, name_));
}

// The normalized text of the piece [begin, end) of key that holds bracket
// matches: its text normalized, each match as "bracket" and its number in
// the key, counting from first.
std::string_view KeyFilter::glued_word(std::string_view key, std::size_t begin, std::size_t end, std::size_t first) {
  word_.clear();
  std::size_t number = first;
  for (std::size_t i = begin; i < end;) {
    if (key[i] == '[') {
      const std::size_t close = key.find(']', i + 1);
      if (close != std::string_view::npos && close >= i + 2 && close < end) {
        char digits[24];
        const auto* stop = std::to_chars(digits, digits + sizeof digits, number++).ptr;
        word_.append("bracket").append(digits, static_cast<std::size_t>(stop - digits));
        i = close + 1;
        continue;
      }
    }
    const char c = detail::kNormalized.of[static_cast<unsigned char>(key[i])];
    if (c != 0) word_.push_back(c);
    ++i;
  }
  return word_;
}

namespace {

// Byte classes of the walk over a key side: 1 ASCII white space, 2 a lead
// byte that may start non-ASCII white space, 3 "[", 4 a byte that ends the
// key group ("}", ")") or shows the line is no entry ("="), 0 the rest.
struct KeyWalkBytes {
  unsigned char of[256] = {};
  constexpr KeyWalkBytes() {
    for (int b = 0; b < 256; ++b) of[b] = detail::kByteClasses.of[b];
    of['['] = 3;
    of['}'] = of[')'] = of['='] = 4;
  }
};
constexpr KeyWalkBytes kKeyWalk{};

// The first "]", "}", ")" or "=" in s at or after from, or n.
inline std::size_t find_term_end(const char* s, std::size_t from, std::size_t n) {
#if defined(__SSE2__)
  for (; n - from >= 16; from += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + from));
    const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(']')), _mm_cmpeq_epi8(v, _mm_set1_epi8('}'))),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(')')), _mm_cmpeq_epi8(v, _mm_set1_epi8('='))));
    if (const auto bits = static_cast<unsigned>(_mm_movemask_epi8(stop))) return from + static_cast<unsigned>(__builtin_ctz(bits));
  }
#endif
  for (; from < n; ++from) {
    const char c = s[from];
    if (c == ']' || c == '}' || c == ')' || c == '=') break;
  }
  return from;
}

// Byte classes of the quick test: a-z and 0-9, ASCII white space, a byte
// that ends the key group or shows the line is no entry ("}", ")", "="),
// "[", a byte above 0x7F, and the rest (other ASCII, which a word keeps
// through normalization or drops).
constexpr unsigned char kQuickOther = 0, kQuickPlain = 1, kQuickWhite = 2, kQuickStop = 3, kQuickOpen = 4,
                        kQuickHigh = 5;
struct QuickBytes {
  unsigned char of[256] = {};
  constexpr QuickBytes() {
    for (int b = 0; b < 256; ++b) {
      if (b >= 0x80) {
        of[b] = kQuickHigh;
      } else if (detail::kPlainWordByte.of[b]) {
        of[b] = kQuickPlain;
      } else if (detail::kByteClasses.of[b] == 1) {
        of[b] = kQuickWhite;
      }
    }
    of['}'] = of[')'] = of['='] = kQuickStop;
    of['['] = kQuickOpen;
  }
};
constexpr QuickBytes kQuick{};

bool ends_piece(unsigned char cls) { return cls == kQuickWhite || cls == kQuickStop; }


}  // namespace

// The pieces of a key are cut at white space outside bracket matches. In an
// ASCII key a piece that holds no "[" and does not start with "_" (no
// placeholder typed by hand) is a `Word` of its normalized text, and a piece
// that is one "[" ... "]" standing alone is a `Term` whose normalized name is
// the normalized text between the brackets (marks and white space are
// dropped by normalization, and lower-casing ASCII is what normalization
// does to letters). A term is ruled out by its first kept byte that is not in
// the normalized search text, or by more kept bytes than that text has: then
// normalize_token of its name can neither lie in the search text nor equal
// it, whatever the rest of the name holds.
[[gnu::always_inline]] inline KeyFilter::Quick KeyFilter::quick_test(const char* const s, const std::size_t n) {
  // Locals, not members: the compiler keeps them in registers although the
  // loop writes bytes.
  const char* const nd = normalized_data_;
  const std::size_t ns = normalized_size_;
  const bool strict = strict_;
  const bool* const inside = in_normalized_;
  // Matcher::word_matches, for a normalized word w of len bytes.
  auto word_ok = [&](const char* w, std::size_t len) __attribute__((always_inline)) {
    if (len == ns) return detail::same_bytes(w, nd, len);
    if (strict) return false;
    if (len > ns) return contains(std::string_view(w, len), std::string_view(nd, ns));
    for (std::size_t k = 0; k < len; ++k) {
      if (!inside[static_cast<unsigned char>(w[k])]) return false;
    }
    return contains(std::string_view(nd, ns), std::string_view(w, len));
  };
  std::size_t i = 0;
  while (true) {
    if (i >= n) return Quick::Reject;  // no end of the key group: no entry
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char cls = kQuick.of[b];
    if (cls == kQuickWhite) {
      ++i;
      continue;
    }
    if (cls == kQuickStop) return Quick::Reject;  // the key is over
    if (cls == kQuickPlain) {
      const std::size_t j = i + plain_word_run(s + i, n - i);
      if (j == n || ends_piece(kQuick.of[static_cast<unsigned char>(s[j])])) {
        if (word_ok(s + i, j - i)) return Quick::Pass;
        i = j;
        continue;
      }
      // Other ASCII follows: the piece is normalized below.
    } else if (cls == kQuickOpen) {
      // The name's kept bytes are counted first; only a name that passes
      // that is made.
      std::size_t k = i + 1;
      std::size_t kept = 0;
      bool possible = true;
      for (; k < n; ++k) {
        const unsigned char inner = inner_class_[static_cast<unsigned char>(s[k])];
        if (inner == 0) continue;
        if (inner == kInnerInside && kept < ns) {
          ++kept;
          continue;
        }
        if (inner == kInnerInside || inner == kInnerOutside) possible = false;
        break;
      }
      if (!possible) {
        k = find_term_end(s, k, n);
      } else if (k < n && inner_class_[static_cast<unsigned char>(s[k])] == kInnerHigh) {
        return Quick::Unsure;
      }
      // Without its "]" before the key's end the "[" is text, and "[]"
      // makes no term; a piece that goes on after the "]" is a glued word.
      if (k == n || s[k] != ']' || k == i + 1) return Quick::Unsure;
      if (k + 1 < n && !ends_piece(kQuick.of[static_cast<unsigned char>(s[k + 1])])) return Quick::Unsure;
      if (possible) {
        char* const name = quick_name_.data();
        std::size_t len = 0;
        for (std::size_t q = i + 1; q < k; ++q) {
          const char m = detail::kNormalized.of[static_cast<unsigned char>(s[q])];
          if (m != 0) name[len++] = m;
        }
        // Every kept byte lies in the normalized search text and there are
        // no more of them than it has: what is left of the term's first
        // test (Matcher::term_may_match) is the comparison.
        if (len == ns ? detail::same_bytes(name, nd, len)
                      : !strict && contains(std::string_view(nd, ns), std::string_view(name, len))) {
          return Quick::Pass;
        }
      }
      i = k + 1;
      continue;
    } else if (cls == kQuickHigh || b == '_') {
      return Quick::Unsure;
    }
    if (word_.size() < n) word_.resize(n);
    char* const word = word_.data();
    std::size_t len = 0;
    for (; i < n; ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      const unsigned char k = kQuick.of[c];
      if (ends_piece(k)) break;
      if (k == kQuickOpen || k == kQuickHigh) return Quick::Unsure;
      const char m = detail::kNormalized.of[c];
      if (m != 0) word[len++] = m;
    }
    if (len != 0 && word_ok(word, len)) return Quick::Pass;
  }
}

[[gnu::always_inline]] inline bool KeyFilter::may_match_inline(const char* const begin, const char* const e) {
  switch (quick_test(begin, static_cast<std::size_t>(e - begin))) {
    case Quick::Reject: return false;
    case Quick::Pass: return true;
    case Quick::Unsure: break;
  }
  return may_match_walk(begin, e);
}

bool KeyFilter::may_match(const char* const begin, const char* const e) { return may_match_inline(begin, e); }

bool KeyFilter::may_match_walk(const char* const begin, const char* const e) {
  // The key lies in [begin, e) up to its end byte; positions count from
  // begin. The text up to the line's end is valid UTF-8.
  const std::string_view text(begin, static_cast<std::size_t>(e - begin));
  const char* const s = begin;
  const std::size_t n = text.size();
  if (word_.size() < n) word_.resize(n);
  auto white_at = [&](std::size_t at) -> std::size_t {
    const unsigned char cls = kKeyWalk.of[static_cast<unsigned char>(s[at])];
    if (cls == 1) return 1;
    return cls == 2 ? detail::white_space_at_slow(text, at) : 0;
  };
  bool brackets_possible = true;
  std::size_t matches = 0;  // bracket matches passed so far in the key
  std::size_t i = 0;
  while (i < n) {
    const unsigned char cls = kKeyWalk.of[static_cast<unsigned char>(s[i])];
    if (cls == 4) return false;  // the key is over
    if (cls == 1) {
      ++i;
      continue;
    }
    if (cls == 2) {
      if (const std::size_t w = detail::white_space_at_slow(text, i)) {
        i += w;
        continue;
      }
    }
    // A piece starts at i. One of only a-z and 0-9 is its own word.
    const std::size_t run = plain_word_run(s + i, n - i);
    if (run > 0) {
      const std::size_t j = i + run;
      if (j == n || kKeyWalk.of[static_cast<unsigned char>(s[j])] == 4 || white_at(j) != 0) {
        if (matcher_.word_matches(std::string_view(s + i, run))) return true;
        i = j;
        continue;
      }
    }
    // Otherwise its normalized text goes to word_ as far as it has no
    // bracket match; a piece with one is rebuilt below, unless it is a term.
    const std::size_t piece_start = i;
    const std::size_t first_match = matches;
    char* const word = word_.data();
    for (std::size_t k = 0; k < run; ++k) word[k] = s[i + k];
    std::size_t wlen = run;
    bool has_text = run > 0;
    // The last bracket match: where it stands, and whether its name, as far
    // as its ASCII bytes tell, can lie in the normalized search text.
    std::size_t term_open = 0, term_close = 0;
    bool term_possible = false;
    i += run;
    while (i < n) {
      const auto b = static_cast<unsigned char>(s[i]);
      const unsigned char k = kKeyWalk.of[b];
      if (k == 3 && brackets_possible) {
        // From "[" the match ends at the first "]", which must come before
        // the key's end and leave a name of at least one byte.
        // A name must lie inside the normalized search text (in strict
        // mode: be equal to it), so one kept byte that is not there rules
        // the term out. Lower-casing non-ASCII text only adds ASCII letters
        // to what normalization keeps, so a name with such text that is
        // not ruled out so far is made in full.
        std::size_t close = i + 1;
        std::size_t name_len = 0;
        unsigned char c = kInnerStop;
        for (; close < n; ++close) {
          c = inner_class_[static_cast<unsigned char>(s[close])];
          if (c > kInnerInside) break;
          name_len += c;
        }
        bool possible = name_len <= normalized_size_;
        if (close < n && c != kInnerStop) {
          possible = c == kInnerHigh;
          close = find_term_end(s, close, n);
        }
        if (close == n || s[close] != ']') {
          brackets_possible = false;  // no "]" left in the key: no further term
        } else if (close >= i + 2) {
          ++matches;
          term_open = i;
          term_close = close;
          term_possible = possible;
          i = close + 1;
          continue;
        }
        // "[" that starts no term: ordinary text.
      }
      if (k == 4 || white_at(i) != 0) break;
      has_text = true;
      const char c = detail::kNormalized.of[b];
      if (c != 0) word[wlen++] = c;
      ++i;
    }
    const std::size_t atoms = matches - first_match;
    if (atoms == 1 && !has_text) {
      if (term_possible && term_may_match(text, term_open, term_close)) return true;
      continue;
    }
    if (atoms == 0) {
      if (KeyTokenizer::placeholder_index(text.substr(piece_start, i - piece_start))) return true;
      if (wlen != 0 && matcher_.word_matches(std::string_view(word, wlen))) return true;
      continue;
    }
    // Terms glued to text or to each other make one word.
    const bool hit = matcher_.word_matches(glued_word(text, piece_start, i, first_match));
    word_.resize(std::max(word_.size(), n));
    if (hit) return true;
  }
  return false;  // no end of the key group: no entry
}

Scanner::Scanner(const Query& query) : block_(query), filter_(query), matcher_(query) {}


// parse_entry_view, tuned for lines that do not match: the key group is
// found in one pass up to the first "=", and the rest of the line is looked
// at only once the key has matched, since a line whose key does not match is
// passed over whether it is an entry or not. The line is not trimmed first:
// white space at its ends lies outside both groups.
[[gnu::always_inline]] inline bool Scanner::scan_line(std::string_view line) {
  const char* p = line.data();
  const char* const e = p + line.size();
  while (p < e && kKeySide.open[static_cast<unsigned char>(*p)] == 0) ++p;
  if (p == e || *p == '=') return false;
  const char* const open = p++;
  // Most keys fail here, in one pass that builds no token; a key that passes
  // is tested token by token, which settles it.
  if (!filter_.may_match_inline(p, e)) return false;
  return scan_key(open, e);
}

// The rest of scan_line for a key that passed the first test.
bool Scanner::scan_key(const char* const open, const char* const e) {
  const char* p = open + 1;
  bool has_bracket = false;
  p = find_key_close(p, e, has_bracket);
  if (p == e || *p == '=') return false;
  const char* const close = p;

  const std::string_view key = trim(std::string_view(open + 1, static_cast<std::size_t>(close - open - 1)));
  const bool hit = tokenizer_.for_each_token(
      key, has_bracket, [&](const TokenRef& t) { return matcher_.matches(t); },
      [&](std::string_view m) { return matcher_.term_may_match(m); });
  if (!hit) return false;
  // The first "=" of the line lies after the key group.
  const std::string_view rest(close + 1, static_cast<std::size_t>(e - close - 1));
  const std::size_t eq = rest.find('=');
  if (eq == std::string_view::npos) return false;
  const auto value = find_group(rest.substr(eq + 1));
  if (!value) return false;  // not an entry after all
  found_ = std::string(trim(*value));
  return true;
}

// One run of whole lines (the last may lack its line feed): lines that the
// classes rule out are passed over, the others tested in full.
template <bool Strict>
[[gnu::always_inline]] inline bool Scanner::scan_run(std::string_view run) {
  const std::uint64_t* const feeds = block_.line_feeds();
  const std::size_t words = block_.words();
  std::size_t begin = 0;
  for (std::size_t w = 0; w < words; ++w) {
    for (std::uint64_t bits = feeds[w]; bits != 0; bits &= bits - 1) {
      const std::size_t end = w * 64 + static_cast<std::size_t>(__builtin_ctzll(bits));
      if (block_.may_match<Strict>(begin, end) && scan_line_of_run(run, begin, end)) return true;
      begin = end + 1;
    }
  }
  return false;
}

// The full test of the line [begin, end) of run, kept out of the walk so that
// the walk keeps its values in registers.
[[gnu::noinline]] bool Scanner::scan_line_of_run(std::string_view run, std::size_t begin, std::size_t end) {
  // A carriage return before a line feed is not part of the line.
  std::size_t stop = end;
  if (end < run.size() && stop > begin && run[stop - 1] == '\r') --stop;
  return scan_line(run.substr(begin, stop - begin));
}

// The same walk, built once for processors with BMI and POPCNT (the bit
// counts and scans of the line walk are single instructions there) and
// once for any.
template <bool Strict>
__attribute__((target("popcnt,bmi,bmi2"))) bool Scanner::scan_run_tuned(std::string_view run) {
  return scan_run<Strict>(run);
}
template <bool Strict>
bool Scanner::scan_run_plain(std::string_view run) {
  return scan_run<Strict>(run);
}

bool Scanner::scan_runs(std::string_view lines, bool check) {
  std::size_t pos = 0;
  while (pos < lines.size()) {
    std::string_view run = lines.substr(pos, BlockFilter::kChunk);
    if (pos + run.size() < lines.size()) {
      const void* nl = ::memrchr(run.data(), '\n', run.size());
      if (nl == nullptr) {
        // A line longer than a run is tested in full.
        const std::size_t lf = lines.find('\n', pos + run.size());
        const std::string_view line = lines.substr(pos, lf == std::string_view::npos ? lf : lf + 1 - pos);
        if (check && !is_valid_utf8(line)) return false;
        if (!found_) for_each_line(line, [&](std::string_view l) { return scan_line(l); });
        pos += line.size();
        continue;
      }
      run = run.substr(0, static_cast<std::size_t>(static_cast<const char*>(nl) - run.data()) + 1);
    }
    pos += run.size();
    if (found_) {
      if (!check) break;
      if (!is_valid_utf8(run)) return false;
      continue;
    }
    if (block_.classify(run) && check && !is_valid_utf8(run)) return false;
    const bool hit = block_.tuned()
                         ? (block_.strict() ? scan_run_tuned<true>(run) : scan_run_tuned<false>(run))
                         : (block_.strict() ? scan_run_plain<true>(run) : scan_run_plain<false>(run));
    if (hit) break;
  }
  return true;
}

void Scanner::note_last_non_blank(std::string_view lines) {
  if (found_) return;
  if (auto t = last_non_blank(lines)) last_non_blank_.assign(*t);
}

void Scanner::feed(std::string_view lines) {
  if (found_) return;
  if (block_.usable()) {
    scan_runs(lines, false);
  } else {
    for_each_line(lines, [&](std::string_view line) { return scan_line(line); });
  }
  note_last_non_blank(lines);
}

bool Scanner::feed_checked(std::string_view lines) {
  if (found_ || !block_.usable()) {
    if (!is_valid_utf8(lines)) return false;
    feed(lines);
    return true;
  }
  if (!scan_runs(lines, true)) return false;
  note_last_non_blank(lines);
  return true;
}

void Scanner::follow_with(const Scanner& next) {
  if (found_) return;
  if (next.found_) {
    found_ = next.found_;
    return;
  }
  if (!next.last_non_blank_.empty()) last_non_blank_ = next.last_non_blank_;
}

std::string Scanner::result() const {
  if (found_) return *found_;
  return fallback_of_line(last_non_blank_);
}

std::string search_text(std::string_view text, const Query& query) {
  Scanner scanner(query);
  scanner.feed(text);
  return scanner.result();
}

}  // namespace velmora::db
