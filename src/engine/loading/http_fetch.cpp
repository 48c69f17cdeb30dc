/*
 * Streams an HTTP body straight into a caller's descriptor and turns the outcome into one error
 * text. http_get_to_fd configures a fresh curl handle and blocks in the transfer, while on_write
 * checks status and size for each chunk before writing it. The two share a Sink: the callback can
 * only abort, so it records the reason there, and the caller reads it afterwards to choose the
 * message.
 */
#include "engine/loading/http_fetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "base/text.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {

namespace {

// State of one transfer. The flags and write_errno explain why on_write stopped, since curl itself
// reports just a generic write error.
struct Sink {
  int fd;
  CURL* curl;
  bool bad_status = false;
  int write_errno = 0;
  std::uint64_t written = 0;
  std::uint64_t max_bytes = 0;  // 0: no cap
  bool too_large = false;
};

// Any return other than the full chunk size makes curl abort the transfer. Chunks accepted before
// an abort stay in the descriptor, so the caller has to discard the file on error.
size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  long code = 0;
  curl_easy_getinfo(s->curl, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) {
    // Not the body we want: stop the transfer, nothing is kept.
    s->bad_status = true;
    return 0;
  }
  const size_t total = size * n;
  // Written as a subtraction so the sum cannot overflow; the first test keeps that subtraction
  // from wrapping. With a cap of 100 and 90 written, a chunk of 10 passes (90 > 90 is false) and
  // one of 20 fails (90 > 80).
  if (s->max_bytes && (total > s->max_bytes || s->written > s->max_bytes - total)) {
    s->too_large = true;
    return 0;
  }
  s->written += total;
  size_t done = 0;
  // write may take only part of the chunk, so the loop continues from done until everything is
  // stored.
  while (done < total) {
    ssize_t w = ::write(s->fd, data + done, total - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      s->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return total;
}

// Runs curl's process-wide setup once, before the first handle, even if several threads start
// downloads together.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Codes are matched exactly with no fallback to their class, so 299 gives the unknown text
// although it counts as a success.
std::string http_reason_phrase(long s) {
  switch (s) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

Result<Unit> http_get_to_fd(const std::string& url, int fd, const HttpLimits& limits) {
  // c_str() would end at an embedded NUL and curl would fetch a shortened address, so such a URL
  // is rejected.
  if (url.find('\0') != std::string::npos) return err("URL using bad/illegal format or missing URL");
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return err("failed to create an HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {0};
  Sink sink{fd, curl.get()};
  sink.max_bytes = limits.max_bytes;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects have their own protocol list; without it, a server's answer could lead to a scheme
  // other than the two permitted for the first request.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, limits.max_redirects);
  // Keeps curl from using signals for its time-outs, which would be unsuitable with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, limits.low_speed_bytes);
  // This option takes whole seconds, while the connect and overall limits are in milliseconds; the
  // chrono types in HttpLimits keep the units apart.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(limits.low_speed_time.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.overall.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "velmora_engine");
  // A declared length over the cap is refused before any byte is written.
  if (limits.max_bytes)
    curl_easy_setopt(
        c, CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(std::min<std::uint64_t>(limits.max_bytes, std::numeric_limits<curl_off_t>::max())));
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  // After redirects this is the status of the last response received.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  const bool status_ok = code >= 200 && code <= 299;
  // The status comes first, so an error page that also exceeds the cap is reported as its HTTP
  // error. The second half covers answers on which on_write never ran, such as a 404 with an empty
  // body or one refused by its declared length.
  if (sink.bad_status || ((rc == CURLE_OK || rc == CURLE_FILESIZE_EXCEEDED) && !status_ok))
    return err("HTTP " + std::to_string(code) + " " + http_reason_phrase(code) + " for " + mask_url_userinfo(url));
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return err(kDownloadTooLarge);
  // Tested before rc so that a full disk, for example, yields the system's text instead of curl's
  // general write failure.
  if (sink.write_errno) return err(os_error_text(sink.write_errno));
  if (rc != CURLE_OK) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0]) text += ": " + std::string(errbuf);
    // curl's detail text may quote the address, so user information in it is masked here too.
    return err(mask_url_userinfo(text));
  }
  return Unit{};
}

}  // namespace velmora
