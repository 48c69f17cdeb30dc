#pragma once
// The debug and error logs as one sink that every floor writes through. Each
// line is appended by opening the file, writing the line in one write and
// closing it again. A log the engine creates gets the socket's permissions
// (0600 unless set otherwise), as it holds every request word for word. The switches and paths are shared cells, so
// threads and long-running tasks can keep them.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/cell.hpp"

namespace velmora {

inline constexpr const char* kDefaultDebugLogPath = "/tmp/velmora_engine_debug.log";
inline constexpr const char* kDefaultErrorLogPath = "/tmp/velmora_engine_error.log";

struct LogSink {
  SharedCell<bool> debug_enabled = make_cell<bool>(false);
  SharedCell<std::optional<std::string>> debug_path = make_cell<std::optional<std::string>>();
  SharedCell<bool> error_enabled = make_cell<bool>(false);
  SharedCell<std::optional<std::string>> error_path = make_cell<std::optional<std::string>>();
};

// The permission bits of log files created from now on (set once at start).
void set_log_file_mode(mode_t mode);

// "[<unix seconds with three decimals>] <message>\n"
std::string format_log_line(double unix_seconds, std::string_view message);

void append_log_line(const RwCell<bool>& enabled, const RwCell<std::optional<std::string>>& path,
                     std::string_view message);
void debug_log(const LogSink& log, std::string_view message);
void error_log(const LogSink& log, std::string_view message);
bool debug_log_enabled(const LogSink& log);

// A log callback that owns the two debug cells.
class DebugLogSink {
 public:
  DebugLogSink(SharedCell<bool> enabled, SharedCell<std::optional<std::string>> path)
      : enabled_(std::move(enabled)), path_(std::move(path)) {}
  explicit DebugLogSink(const LogSink& log) : DebugLogSink(log.debug_enabled, log.debug_path) {}
  void operator()(std::string_view message) const { append_log_line(*enabled_, *path_, message); }

 private:
  SharedCell<bool> enabled_;
  SharedCell<std::optional<std::string>> path_;
};

}  // namespace velmora
