#include "bin/velmora_db/entry.hpp"

namespace velmora::db {

namespace {

// s.find(c, from), without a library call for the short texts keys are.
std::size_t find_byte(std::string_view s, char c, std::size_t from) {
  if (from >= s.size()) return std::string_view::npos;
  if (s.size() - from > 64) {
    const void* hit = std::memchr(s.data() + from, c, s.size() - from);
    return hit == nullptr ? std::string_view::npos : static_cast<std::size_t>(static_cast<const char*>(hit) - s.data());
  }
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] == c) return i;
  }
  return std::string_view::npos;
}

bool is_group_open(char c) { return c == '{' || c == '('; }
bool is_group_close(char c) { return c == '}' || c == ')'; }
bool is_mark(char c) { return c == '?' || c == '!'; }

BoundaryMode mode_of(char mark) {
  switch (mark) {
    case '?': return BoundaryMode::Soft;
    case '!': return BoundaryMode::Hard;
    default: return BoundaryMode::Unset;
  }
}

template <class Pred>
std::size_t find_if_from(std::string_view s, std::size_t from, Pred pred) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (pred(s[i])) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<std::string_view> file_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  for_each_line(text, [&](std::string_view line) {
    lines.push_back(line);
    return false;
  });
  return lines;
}

// From an opening brace or parenthesis the lazy group ends at the first
// closing one, less the white space on both sides, so a match starts at the
// first opener that has a closer after it and a group without a line feed
// ("." does not match one; the white space around the group may hold one).
std::optional<std::string_view> find_group(std::string_view s) {
  std::size_t from = 0;
  while (true) {
    const std::size_t open = find_if_from(s, from, is_group_open);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t close = find_if_from(s, open + 1, is_group_close);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view group = trim(s.substr(open + 1, close - open - 1));
    if (group.find('\n') == std::string_view::npos) return group;
    from = open + 1;
  }
}

// From "[" the pattern can only reach the first "]" after it, since no group
// may hold one.
BracketMatch bracket_between(std::string_view s, std::size_t open, std::size_t close) {
  BracketMatch m;
  m.begin = open;
  m.end = close + 1;
  std::size_t inner = open + 1;
  if (close >= open + 3 && is_mark(s[open + 1])) {
    m.prefix_mark = s[open + 1];
    inner = open + 2;
  }
  std::size_t inner_end = close;
  if (close >= inner + 2 && is_mark(s[close - 1])) {
    m.suffix_mark = s[close - 1];
    inner_end = close - 1;
  }
  m.inner = s.substr(inner, inner_end - inner);
  return m;
}

std::optional<BracketMatch> find_bracket(std::string_view s, std::size_t from) {
  std::size_t open = find_byte(s, '[', from);
  while (open != std::string_view::npos) {
    const std::size_t close = find_byte(s, ']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (close >= open + 2) return bracket_between(s, open, close);
    // "[]": nothing can match from here.
    open = find_byte(s, '[', open + 1);
  }
  return std::nullopt;
}

std::optional<EntryView> parse_entry_view(std::string_view line) {
  const std::string_view t = trim(line);
  const std::size_t eq = t.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const auto key = find_group(t.substr(0, eq));
  if (!key) return std::nullopt;
  const auto value = find_group(t.substr(eq + 1));
  if (!value) return std::nullopt;
  return EntryView{*key, *value};
}

std::optional<LineEntry> parse_entry(std::string_view line) {
  const auto view = parse_entry_view(line);
  if (!view) return std::nullopt;
  return LineEntry{std::string(view->key), std::string(view->value)};
}

void KeyTokenizer::record_match(std::size_t index, const BracketMatch& m) {
  if (slots_.size() <= index) slots_.resize(index + 1);
  Slot& slot = slots_[index];
  slot.match = m;
  slot.has_normalized = false;
  slot.has_term = false;
}

void KeyTokenizer::collect_all_matches(std::string_view key) {
  std::size_t pos = known_ > 0 ? slots_[known_ - 1].match.end : 0;
  while (auto m = find_bracket(key, pos)) {
    record_match(known_, *m);
    ++known_;
    pos = m->end;
  }
  all_known_ = true;
}

std::string_view KeyTokenizer::normalized_name(std::size_t index) {
  Slot& slot = slots_[index];
  if (!slot.has_normalized) {
    const std::string_view inner = slot.match.inner;
    if (plain_word_run(inner.data(), inner.size()) == inner.size()) {
      // Already normalized: the name is the inner text itself.
      slot.normalized_in_key = true;
      slot.has_normalized = true;
      return inner;
    }
    bool ascii = true;
    for (char c : slot.match.inner) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    // For ASCII, trimming and lower-casing change nothing that normalization
    // keeps; otherwise lower-casing may turn non-ASCII characters into ASCII
    // ones (the Kelvin sign into "k"), so the name is made first.
    const std::string_view source = ascii ? slot.match.inner : std::string_view(term(index).name);
    slot.normalized_size = normalize_into(source, slot.normalized).size();
    slot.normalized_in_key = false;
    slot.has_normalized = true;
  }
  // Rebuilt on each call: the slot may have moved since it was made.
  if (slot.normalized_in_key) return slot.match.inner;
  return std::string_view(slot.normalized.data(), slot.normalized_size);
}

const BracketTerm& KeyTokenizer::term(std::size_t index) {
  Slot& slot = slots_[index];
  if (!slot.has_term) {
    assign_lower_full(trim(slot.match.inner), slot.term.name);
    slot.term.prefix = mode_of(slot.match.prefix_mark);
    slot.term.suffix = mode_of(slot.match.suffix_mark);
    slot.has_term = true;
  }
  return slot.term;
}

std::optional<std::uint64_t> KeyTokenizer::placeholder_index(std::string_view piece) {
  constexpr std::string_view kPrefix = "__BRACKET_";
  constexpr std::string_view kSuffix = "__";
  if (!piece.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = piece.substr(kPrefix.size());
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = rest.substr(0, rest.size() - kSuffix.size());
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return std::nullopt;  // does not fit
    value = value * 10 + d;
  }
  return value;
}

std::vector<SearchToken> tokenize_key(std::string_view key) {
  std::vector<SearchToken> tokens;
  KeyTokenizer tokenizer;
  tokenizer.for_each_token(key, [&](const TokenRef& t) {
    if (t.term != nullptr) {
      tokens.emplace_back(*t.term);
    } else {
      tokens.emplace_back(Word{std::string(t.word)});
    }
    return false;
  });
  return tokens;
}

}  // namespace velmora::db
