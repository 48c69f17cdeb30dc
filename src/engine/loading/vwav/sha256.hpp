#pragma once
// SHA-256 of a byte range as 64 lower-case hexadecimal digits.
#include <cstdint>
#include <span>
#include <string>

namespace velmora {

std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace velmora
