#include "engine/tracks/name_pattern.hpp"

namespace velmora {

bool name_matches_pattern(std::string_view name, const std::optional<std::string>& pattern) {
  if (!pattern) return true;
  if (pattern->find('*') == std::string::npos) return name == *pattern;
  std::string prefix;
  prefix.reserve(pattern->size());
  for (char c : *pattern)
    if (c != '*') prefix.push_back(c);
  return name.substr(0, prefix.size()) == prefix;
}

}  // namespace velmora
