#pragma once
// Trimming of white space as the engine understands it: the characters with
// the Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
#include <cstddef>
#include <string_view>

namespace velmora {

// Length in bytes of the white-space character at the start of `text`, or 0.
std::size_t unicode_space_prefix(std::string_view text);
// Length in bytes of the white-space character at the end of `text`, or 0.
std::size_t unicode_space_suffix(std::string_view text);

std::string_view trim_unicode_space(std::string_view text);

}  // namespace velmora
