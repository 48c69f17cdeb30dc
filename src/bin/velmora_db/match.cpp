#include "bin/velmora_db/match.hpp"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "bin/velmora_db/text.hpp"

namespace velmora::db {

namespace {

bool word_matches(std::string_view w, const Query& q) {
  if (q.strict()) return w == q.normalized();
  return contains(q.normalized(), w) || contains(w, q.normalized());
}

bool is_boundary_byte(char c) { return c == '\t' || c == '\n' || c == ' '; }

// Both texts already lower-cased.
bool boundary_ok_lowered(std::string_view s, std::string_view t, BoundaryMode prefix,
                         BoundaryMode suffix) {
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

bool marks_ok(const BracketTerm& t, const Query& q) {
  if (t.prefix == BoundaryMode::Unset && t.suffix == BoundaryMode::Unset) return true;
  thread_local std::string name;
  assign_lower_full(t.name, name);
  return boundary_ok_lowered(q.lowered(), name, t.prefix, t.suffix);
}

bool term_matches(const BracketTerm& t, const Query& q) {
  thread_local std::string m;
  m.clear();
  append_normalized(t.name, m);
  if (q.strict()) return m == q.normalized() && marks_ok(t, q);
  if (!contains(q.normalized(), m)) return false;
  // Every piece of the name must occur in the normalized search text as it
  // is, so a piece with any character besides a-z and 0-9 never does.
  const bool pieces_ok = !for_each_piece(t.name, [&](std::string_view piece) {
    return !contains(q.normalized(), to_lower_full(piece));
  });
  return pieces_ok && marks_ok(t, q);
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

std::string fallback_of_line(std::string_view trimmed) {
  constexpr const char* kMisc = "misc";
  if (trimmed.empty() || trimmed.find('=') != std::string_view::npos) return kMisc;
  std::string group;
  if (RE2::PartialMatch(re2::StringPiece(trimmed.data(), trimmed.size()), wrapped_re(), &group)) {
    return group;
  }
  return kMisc;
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

bool token_matches(const TokenRef& token, const Query& query) {
  if (token.term != nullptr) return term_matches(*token.term, query);
  return word_matches(token.word, query);
}

bool token_matches(const SearchToken& token, std::string_view search, std::string_view normalized,
                   bool strict) {
  const Query q{std::string(search), std::string(normalized), strict};
  if (const auto* w = std::get_if<Word>(&token)) return word_matches(w->text, q);
  return term_matches(std::get<BracketTerm>(token), q);
}

bool bracket_boundary_ok(std::string_view search, std::string_view name, BoundaryMode prefix,
                         BoundaryMode suffix) {
  return boundary_ok_lowered(to_lower_full(search), to_lower_full(name), prefix, suffix);
}

std::string fallback_text(std::span<const std::string_view> lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view t = trim(*it);
    if (!t.empty()) return fallback_of_line(t);
  }
  return fallback_of_line({});
}

std::string fallback_text_of(std::string_view text) {
  // Trimming removes a carriage return before a line feed, so cutting at
  // line feeds alone finds the same last non-blank line as file_lines.
  std::size_t end = text.size();
  while (true) {
    const std::size_t nl = end == 0 ? std::string_view::npos : text.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    const std::string_view t = trim(text.substr(begin, end - begin));
    if (!t.empty()) return fallback_of_line(t);
    if (nl == std::string_view::npos) return fallback_of_line({});
    end = nl;
  }
}

std::optional<std::string_view> find_value(std::string_view text, const Query& query) {
  KeyTokenizer tokenizer;
  std::optional<std::string_view> found;
  for_each_line(text, [&](std::string_view line) {
    const auto entry = parse_entry_view(line);
    if (!entry) return false;
    const bool hit = tokenizer.for_each_token(
        entry->key, [&](const TokenRef& token) { return token_matches(token, query); });
    if (hit) found = trim(entry->value);
    return hit;
  });
  return found;
}

std::string search_text(std::string_view text, const Query& query) {
  if (auto value = find_value(text, query)) return std::string(*value);
  return fallback_text_of(text);
}

}  // namespace velmora::db
