/*
 * Selects names by equality or by prefix, with '*' acting as a switch to prefix matching rather
 * than as a positional wildcard.
 */
#include "engine/tracks/name_pattern.hpp"

namespace velmora {

std::string pattern_prefix(std::string_view name) {
  std::string prefix;
  prefix.reserve(name.size());
  for (char c : name)
    if (c != '*') prefix.push_back(c);
  return prefix;
}

bool name_matches_pattern(std::string_view name, const std::optional<std::string>& pattern) {
  if (!pattern) return true;
  if (pattern->find('*') == std::string::npos) return name == *pattern;
  const std::string prefix = pattern_prefix(*pattern);
  // A name shorter than the prefix compares unequal; the pattern "*" leaves an empty prefix and
  // accepts every name.
  return name.substr(0, prefix.size()) == prefix;
}

}  // namespace velmora
