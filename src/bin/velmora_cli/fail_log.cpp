/*
 * Turns one failed exchange into a timestamped line and appends it to a file as a best effort:
 * append_fail_log joins clock and formatter, and returns nothing, so a caller cannot learn that a
 * line was lost.
 */
#include "bin/velmora_cli/fail_log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "bin/velmora_cli/connection.hpp"

namespace velmora::cli {

std::string fail_log_line(std::uint64_t unix_seconds, std::string_view reply, const nlohmann::json& request) {
  std::string body;
  // dump throws when a string in the request is not valid UTF-8; the placeholder then keeps the
  // line's time and reply.
  try {
    body = request.dump();
  } catch (const nlohmann::json::exception&) {
    body = "{}";
  }
  std::string line = std::to_string(unix_seconds);
  line += " | ";
  line += reply;
  line += " | ";
  line += body;
  return line;
}

std::uint64_t fail_log_clock() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

void append_fail_log(const std::string& path, const nlohmann::json& request, std::string_view reply) {
  std::string line = fail_log_line(fail_log_clock(), reply, request);
  line.push_back('\n');
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)write_all(fd, line);
  ::close(fd);
}

}  // namespace velmora::cli
