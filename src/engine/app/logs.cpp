#include "engine/app/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "engine/app/engine.hpp"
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

void debug_log(const Engine& engine, std::string_view message) {
  append_log_line(*engine.debug_enabled, *engine.debug_path, message);
}

void error_log(const Engine& engine, std::string_view message) {
  append_log_line(*engine.error_enabled, *engine.error_path, message);
}

bool debug_log_enabled(const Engine& engine) { return engine.debug_enabled->get(); }

std::string cmd_debug_on(const std::string& path, Engine& engine) {
  engine.debug_enabled->set(true);
  engine.debug_path->set(path);
  debug_log(engine, "Debug logging started, writing to: " + path);
  return "OK: debug logging enabled, writing to '" + path + "'";
}

std::string cmd_debug_off(Engine& engine) {
  debug_log(engine, "Debug logging stopped");
  engine.debug_enabled->set(false);
  engine.debug_path->set(std::nullopt);
  return "OK: debug logging disabled";
}

std::string cmd_error_log_on(const std::string& path, Engine& engine) {
  engine.error_enabled->set(true);
  engine.error_path->set(path);
  error_log(engine, "Error logging started, writing to: " + path);
  return "OK: error logging enabled, writing to '" + path + "'";
}

std::string cmd_error_log_off(Engine& engine) {
  error_log(engine, "Error logging stopped");
  engine.error_enabled->set(false);
  engine.error_path->set(std::nullopt);
  return "OK: error logging disabled";
}

std::string cmd_vwav_debug_on(RwCell<bool>& vwav_debug) {
  vwav_debug.set(true);
  return "OK: vwav debug on";
}

std::string cmd_vwav_debug_off(RwCell<bool>& vwav_debug) {
  vwav_debug.set(false);
  return "OK: vwav debug off";
}

}  // namespace velmora
