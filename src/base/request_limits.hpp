#pragma once
// Bounds on one request, checked before anything of it starts.
#include <cstddef>
#include <string>

namespace velmora {

// Items in one request: the entries of `render` and `plays`, the `loops` of
// `multi`, the matches of `layer`.
inline constexpr std::size_t kMaxRequestEntries = 4096;

// "Error: too many entries ({n}; limit 4096)"
inline std::string too_many_entries_error(std::size_t n) {
  return "Error: too many entries (" + std::to_string(n) + "; limit " + std::to_string(kMaxRequestEntries) + ")";
}

// A load's error inside a reply: the refusals that are whole replies
// already ("Error: not enough memory ...", "Error: download of ...") are
// passed on as they are; any other error follows the handler's prefix.
inline std::string load_error_reply(const std::string& prefix, const std::string& error) {
  if (error.rfind("Error: ", 0) == 0) return error;
  return prefix + error;
}

}  // namespace velmora
