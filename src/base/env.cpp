/*
 * Reads environment settings strictly: env_text fetches and checks the text, parse_plus_digits
 * converts it, and the number readers on top also drop 0, so to them unset, malformed and zero all
 * end as an empty optional.
 */
#include "base/env.hpp"

#include <cstdlib>
#include <limits>

#include "base/text.hpp"

namespace velmora {

std::optional<std::uint64_t> parse_plus_digits(std::string_view v) {
  if (!v.empty() && v[0] == '+') v.remove_prefix(1);
  // A lone "+" is empty by now and is refused here.
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap silently. With n =
    // 1844674407370955161, d = 5 passes and gives the 64-bit maximum, while d = 6 is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<std::uint64_t> parse_env_number(std::string_view v) {
  auto n = parse_plus_digits(v);
  if (!n || *n == 0) return std::nullopt;
  return n;
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  if (!is_valid_utf8(s)) return std::nullopt;
  return s;
}

std::optional<std::uint64_t> env_u64(const char* name) {
  auto v = env_text(name);
  if (!v) return std::nullopt;
  return parse_env_number(*v);
}

std::optional<std::uint64_t> env_usize(const char* name) { return env_u64(name); }

}  // namespace velmora
