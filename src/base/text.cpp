/*
 * Scans, compares and formats text without changing the program's locale. Functions that need code
 * points walk the input with utf8_decode and advance by the length it returns; where it returns 0
 * they either stop or handle a single byte, so a loop cannot stall on malformed input. The path,
 * reply and address helpers work on bytes, because the characters they look for have fixed byte
 * forms. The one object built at run time and kept between calls is the cached locale behind
 * unicode_lower.
 */
#include "base/text.hpp"

#include <locale.h>
#include <wctype.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace velmora {

namespace {

bool is_unicode_ws(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_decode(s, i, cp);
    if (n == 0) {
      // Only one byte is skipped, so a valid character right after a broken one is still found:
      // the bytes 'a', 0xFF, 'b' become 'a', U+FFFD, 'b', and a three-byte sequence cut to two
      // bytes gives two replacements.
      out += kUtf8Replacement;
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string_view trim_unicode_ws_start(std::string_view s) {
  size_t start = 0;
  char32_t cp;
  while (start < s.size()) {
    size_t n = utf8_decode(s, start, cp);
    if (n == 0 || !is_unicode_ws(cp)) break;
    start += n;
  }
  return s.substr(start);
}

// Trims the front first, then walks back from the end one code point at a time. The result is a
// view into the caller's text, so that text must outlive it.
std::string_view trim_unicode_ws(std::string_view s) {
  s = trim_unicode_ws_start(s);
  const size_t start = 0;
  char32_t cp;
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last code point.
    size_t k = end - 1;
    while (k > start && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
    size_t n = utf8_decode(s, k, cp);
    // The decoded character has to reach exactly to `end`. For 'a', space, 0x80 the step back
    // lands on the space, whose length 1 stops short of the end, so the stray byte stays and
    // trimming ends.
    if (n == 0 || k + n != end || !is_unicode_ws(cp)) break;
    end = k;
  }
  return s.substr(start, end - start);
}

std::vector<std::string> split_unicode_ws(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_decode(s, i, cp);
    // A stray byte counts as an ordinary one-byte character here. The append below copies the
    // original byte, not U+FFFD.
    if (n == 0) n = 1, cp = 0xFFFD;
    if (is_unicode_ws(cp)) {
      // The empty check keeps runs of white space from producing empty words. A moved-from string
      // has an unspecified value, hence the clear().
      if (!cur.empty()) out.push_back(std::move(cur)), cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ends_with_ascii_ci(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a suffix longer than
  // the text.
  return s.size() >= suffix.size() && ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

// Remembers the last component that is neither empty nor ".", then cuts after its last dot:
// "dir/a.tar.gz/." gives "gz", while ".profile" gives none.
std::optional<std::string> path_extension(std::string_view path) {
  std::string_view last;
  bool have = false;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    if (!c.empty() && c != ".") {
      last = c;
      have = true;
    }
    i = j + 1;
  }
  if (!have || last == "..") return std::nullopt;
  std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(last.substr(dot + 1));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

namespace {

// Created on the first call and kept for the life of the process; initialisation of a local static
// is thread-safe. Null when the system has neither locale, which callers must check.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    const size_t n = utf8_decode(s, i, cp);
    if (n == 0) {
      out += kUtf8Replacement;
      ++i;
      continue;
    }
    i += n;
    if (cp < 0x80) {
      // ASCII is mapped by hand, so it works even when no UTF-8 locale could be opened.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    // Without a locale, letters beyond ASCII keep their case; with one, U+00C9 becomes U+00E9.
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    append_utf8(out, cp);
  }
  return out;
}

std::string join_texts(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

namespace {

bool control_or_del(char32_t cp) { return cp < 0x20 || cp == 0x7F; }

bool invisible(char32_t cp) {
  return control_or_del(cp) || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || cp == 0xFEFF;
}

}  // namespace

const DebugQuoting kQuoteControls{control_or_del, false};
const DebugQuoting kQuoteInvisible{invisible, true};

std::string debug_quote(std::string_view s, const DebugQuoting& quoting) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t len = utf8_decode(s, i, cp);
    if (len == 0) {
      if (quoting.replace_invalid)
        out += kUtf8Replacement;
      else
        out += s[i];
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (quoting.escaped(cp)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(s, i, len);
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string debug_opt_text(const std::optional<std::string>& v, const DebugQuoting& quoting) {
  return v ? "Some(" + debug_quote(*v, quoting) + ")" : "None";
}

// Error numbers without a case keep the kind "Other". On Linux, ENOENT gives "NotFound: No such
// file or directory (os error 2)".
std::string system_error_text(int err) {
  const char* kind = "Other";
  switch (err) {
    case ENOENT: kind = "NotFound"; break;
    case EACCES:
    case EPERM: kind = "PermissionDenied"; break;
    case EEXIST: kind = "AlreadyExists"; break;
    case EADDRINUSE: kind = "AddrInUse"; break;
    case EADDRNOTAVAIL: kind = "AddrNotAvailable"; break;
    case ECONNREFUSED: kind = "ConnectionRefused"; break;
    case ENOTDIR: kind = "NotADirectory"; break;
    case EISDIR: kind = "IsADirectory"; break;
    case EINVAL: kind = "InvalidInput"; break;
    case EINTR: kind = "Interrupted"; break;
    case EAGAIN: kind = "WouldBlock"; break;
    case ENOMEM: kind = "OutOfMemory"; break;
    case ENAMETOOLONG: kind = "InvalidFilename"; break;
    default: break;
  }
  return std::string(kind) + ": " + std::strerror(err) + " (os error " + std::to_string(err) + ")";
}

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

// A C1 control, written in UTF-8 as 0xc2 then 0x80-0x9f, starts at s[i].
bool c1_control_at(std::string_view s, std::size_t i) {
  // The lead byte is tested too, because 0x80-0x9f also occur as continuation bytes of other
  // characters. A 0xc2 at the very end does not match, and nothing past the end is read.
  return static_cast<unsigned char>(s[i]) == 0xc2 && i + 1 < s.size() &&
         static_cast<unsigned char>(s[i + 1]) >= 0x80 && static_cast<unsigned char>(s[i + 1]) <= 0x9f;
}

bool c0_or_del(unsigned char c) { return c < 0x20 || c == 0x7f; }

}  // namespace

std::string escape_reply(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 8);
  auto put_u = [&out](unsigned code) {
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 15];
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c0_or_del(c)) {
      put_u(c);
    } else if (c1_control_at(s, i)) {
      put_u(static_cast<unsigned char>(s[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void escape_reply_in_place(std::string& reply) {
  for (std::size_t i = 0; i < reply.size(); ++i) {
    // Must detect everything escape_reply changes; line feed is included, being below 0x20.
    if (c0_or_del(static_cast<unsigned char>(reply[i])) || c1_control_at(reply, i)) {
      reply = escape_reply(reply);
      return;
    }
  }
}

std::string mask_url_userinfo(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t p = s.find("://", i);
    if (p == std::string_view::npos) break;
    // Scheme must be http or https (any case) right before "://".
    size_t sb = p;
    while (sb > i && std::isalpha(static_cast<unsigned char>(s[sb - 1]))) --sb;
    std::string scheme(s.substr(sb, p - sb));
    for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t auth = p + 3;
    // Moving `i` past the separator before the scheme test means other schemes are copied
    // unchanged and the search goes on behind them.
    out.append(s.substr(i, auth - i));
    i = auth;
    if (scheme != "http" && scheme != "https") continue;
    size_t end = auth;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' &&
           !std::isspace(static_cast<unsigned char>(s[end])) && s[end] != '"' && s[end] != '\'')
      ++end;
    size_t at = s.substr(auth, end - auth).rfind('@');
    if (at != std::string_view::npos) {
      out += "***@";
      i = auth + at + 1;
    }
  }
  out.append(s.substr(i));
  return out;
}

}  // namespace velmora
