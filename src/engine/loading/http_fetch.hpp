#pragma once
// One blocking HTTP(S) GET into a file, through libcurl. Only http and
// https are spoken, also across redirects; the transfer is bounded by a
// connect time-out, a low-speed abort and an overall cap, so no request can
// hold its thread for ever.
#include <chrono>
#include <cstdint>
#include <string>

#include "base/result.hpp"

namespace velmora {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{10000};
  // Abort when fewer than low_speed_bytes per second arrive for low_speed_time.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  std::chrono::milliseconds overall{600000};
  long max_redirects = 10;
  // The largest body kept; 0 for no cap. A longer one stops the transfer
  // with kDownloadTooLarge.
  std::uint64_t max_bytes = 0;
};

inline constexpr const char* kDownloadTooLarge = "download exceeds its size cap";

// "200 OK", "404 Not Found", ...; "<unknown status code>" for others.
std::string http_reason_phrase(long status);

// Writes the body of a 2xx answer to fd. Errors: the client's text,
// "HTTP {status} {reason} for {url}", or kDownloadTooLarge.
Result<Unit> http_get_to_fd(const std::string& url, int fd, const HttpLimits& limits = {});

}  // namespace velmora
