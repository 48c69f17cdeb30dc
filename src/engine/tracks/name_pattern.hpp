#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// The name with every '*' removed: the prefix a pattern selects by.
std::string pattern_prefix(std::string_view name);

// An absent pattern accepts every name; a pattern holding '*' accepts the
// names that begin with the pattern with every '*' removed; any other pattern
// accepts only the equal name.
bool name_matches_pattern(std::string_view name, const std::optional<std::string>& pattern);

}  // namespace velmora
