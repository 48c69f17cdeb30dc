#pragma once
// Small text helpers shared by the core: UTF-8 checks, Unicode white space,
// and the debug notations used in log lines and error descriptions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

bool is_valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The input must be
// valid UTF-8.
std::string_view trim_unicode_ws(std::string_view s);
std::string_view trim_unicode_ws_start(std::string_view s);
std::vector<std::string> split_unicode_ws(std::string_view s);

// A text in double quotes with quotes, backslashes and control characters
// escaped by a backslash.
std::string debug_quote(std::string_view s);
// "None" or "Some(\"text\")".
std::string debug_opt_text(const std::optional<std::string>& v);
// Shortest decimal that reads back as the same float, always with a
// fractional part; exponent form below 1e-4 (non-zero) or from 1e16.
std::string debug_float(float v);
// "None" or "Some(1.0)".
std::string debug_opt_float(const std::optional<float>& v);

// Description of a system error: its kind, number and message.
std::string system_error_text(int err);

// "<system text> (os error N)", the error text of a failed file operation.
std::string os_error_text(int errnum);

// Replaces each line feed with backslash and 'n'.
std::string escape_newlines(std::string_view s);

// Masks the userinfo of http(s) addresses ("user:pass@" -> "***@").
std::string mask_url_userinfo(std::string_view s);

}  // namespace velmora
