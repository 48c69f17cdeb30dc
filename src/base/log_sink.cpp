#include "base/log_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/float_text.hpp"
#include "base/replace_file.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

std::atomic<mode_t> g_log_file_mode{0600};

// A log on a pipe whose reader stalls loses the line rather than the
// request waiting for it.
constexpr int kLogStallMs = 10;

// A new log gets exactly the permissions set for logs (the umask does not
// widen or narrow them); an existing one is appended to under the rules
// every writer follows (base/replace_file.hpp).
int open_log_file(const std::string& path) {
  const mode_t mode = g_log_file_mode.load(std::memory_order_relaxed);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd >= 0) {
    (void)::fchmod(fd, mode);
    return fd;
  }
  if (errno != EEXIST) return -1;
  auto opened = open_write_target(path, O_APPEND);
  return opened ? *opened : -1;
}

}  // namespace

void set_log_file_mode(mode_t mode) { g_log_file_mode.store(mode & 0777, std::memory_order_relaxed); }

std::string format_log_line(double unix_seconds, std::string_view message) {
  // g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string line = "[" + fixed_decimal_text(unix_seconds, 3) + "] ";
#pragma GCC diagnostic pop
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
    const int fd = open_log_file(*p);
    if (fd < 0) return;
    (void)write_all_bytes(fd, line.data(), line.size(), kLogStallMs);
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
