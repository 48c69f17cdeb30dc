#include "base/log_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "base/text.hpp"

namespace velmora {

std::string format_log_line(double unix_seconds, std::string_view message) {
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%.3f] ", unix_seconds);
  std::string line(stamp);
  line.append(message);
  line += '\n';
  return line;
}

void append_log_line(const RwCell<bool>& enabled, const RwCell<std::optional<std::string>>& path,
                     std::string_view message) {
  if (!enabled.get()) return;
  path.read([&](const std::optional<std::string>& p) {
    if (!p) return;
    auto now = std::chrono::system_clock::now().time_since_epoch();
    double secs = std::chrono::duration<double>(now).count();
    if (secs < 0) secs = 0;
    // Addresses may carry credentials: never write them in the clear.
    std::string line = format_log_line(secs, mask_url_userinfo(message));
    int fd = ::open(p->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    const char* data = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(fd, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      data += n;
      left -= static_cast<size_t>(n);
    }
    ::close(fd);
  });
}

void debug_log(const LogSink& log, std::string_view message) {
  append_log_line(*log.debug_enabled, *log.debug_path, message);
}

void error_log(const LogSink& log, std::string_view message) {
  append_log_line(*log.error_enabled, *log.error_path, message);
}

bool debug_log_enabled(const LogSink& log) { return log.debug_enabled->get(); }

}  // namespace velmora
