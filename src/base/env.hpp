#pragma once
// Reading settings from the environment: numbers and texts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

// A variable that is valid UTF-8, an optional '+' and ASCII digits only,
// fits 64 bits and is not 0; otherwise absent.
std::optional<std::uint64_t> env_u64(const char* name);
std::optional<std::uint64_t> env_usize(const char* name);
std::optional<std::uint64_t> parse_env_number(std::string_view text);
// An optional '+' and ASCII digits only, fitting 64 bits; 0 is a value.
std::optional<std::uint64_t> parse_plus_digits(std::string_view text);

// A text variable: present when set and valid UTF-8 (also when empty).
std::optional<std::string> env_text(const char* name);

}  // namespace velmora
