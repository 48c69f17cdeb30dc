#pragma once
// Small text helpers shared by all three programs: UTF-8 checks (the decoder
// itself is in utf8.hpp), Unicode white space, ASCII case, and the debug
// notations used in log lines and error descriptions.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace velmora {

// Each byte where no well-formed sequence starts becomes U+FFFD.
std::string utf8_lossy(std::string_view s);

// Unicode White_Space (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000). The input must be
// valid UTF-8.
std::string_view trim_unicode_ws(std::string_view s);
std::string_view trim_unicode_ws_start(std::string_view s);
std::vector<std::string> split_unicode_ws(std::string_view s);

// Case-insensitive equality over ASCII: A-Z match a-z, every other byte
// matches only itself.
bool ascii_iequals(std::string_view a, std::string_view b);
// ASCII lower case: A-Z become a-z, every other byte stays.
std::string ascii_lower(std::string_view s);
// Whether `s` ends with `suffix`, ASCII letters compared without case.
bool ends_with_ascii_ci(std::string_view s, std::string_view suffix);
// Extension of a path text: of its last component ('/'-separated, empty and
// '.' components skipped), the text after the last '.', unless that '.' is
// the first character. None for no component, "..", or a dot-less name; an
// empty text for a name ending in '.'.
std::optional<std::string> path_extension(std::string_view path);

// Unicode lower case of UTF-8 text, one code point for one (the C library's
// UTF-8 mapping); each byte where no well-formed sequence starts becomes
// U+FFFD.
std::string unicode_lower(std::string_view s);

// The parts joined with `sep` between neighbours.
std::string join_texts(const std::vector<std::string>& parts, std::string_view sep);

// What a debug quoting shows as "\u{x}" (hexadecimal code point) beyond the
// characters it always escapes (quote, backslash, tab, CR, LF and NUL as
// \" \\ \t \r \n \0), and how it shows a byte where no well-formed UTF-8
// sequence starts.
struct DebugQuoting {
  bool (*escaped)(char32_t cp);
  bool replace_invalid;  // as U+FFFD; otherwise the byte as it is
};
// The other C0 controls and DEL; every other byte as it is.
extern const DebugQuoting kQuoteControls;
// Besides those, the C1 controls, the soft hyphen, the zero-width and
// direction marks (U+200B..U+200F, U+2028..U+202E) and U+FEFF; stray bytes
// as U+FFFD.
extern const DebugQuoting kQuoteInvisible;

// A text in double quotes with quotes, backslashes and the characters the
// quoting names escaped by a backslash.
std::string debug_quote(std::string_view s, const DebugQuoting& quoting = kQuoteControls);
// "None" or "Some(\"text\")".
std::string debug_opt_text(const std::optional<std::string>& v, const DebugQuoting& quoting = kQuoteControls);

// Description of a system error: its kind, number and message.
std::string system_error_text(int err);
// The same without the kind: "<system text> (os error N)".
std::string os_error_text(int err);

// A reply as it goes on the wire: each line feed as backslash and 'n', every
// other control character (C0, DEL and the UTF-8 encoded C1 range) as
// "\u00XX", so no reply can carry raw terminal or line controls.
std::string escape_reply(std::string_view s);
// The same in place: a reply with nothing to escape, the common case, is
// already its wire form and is kept without a copy.
void escape_reply_in_place(std::string& reply);

// Masks the userinfo of http(s) addresses ("user:pass@" -> "***@").
std::string mask_url_userinfo(std::string_view s);

}  // namespace velmora
