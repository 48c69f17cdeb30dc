#pragma once
// The debug and error logs as one sink that every floor writes through. Each
// line is appended by opening the file, writing the line in one write and
// closing it again, so a log can be moved away at any time. A log's folders
// are walked once, by the write rules of base/replace_file.hpp, when it is
// switched on (or, while a folder on the way is missing, at each line until
// it appears); the folder reached is kept open and the file is reopened in
// it for each line. A log the engine creates gets the socket's permissions
// (0600 unless set otherwise), as it holds every request word for word; an
// existing one that another user owns is refused when others may read or
// write it or it lies in a world-writable sticky folder. The switches and
// paths are shared cells, so threads and long-running tasks can keep them.
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.hpp"
#include "base/replace_file.hpp"
#include "base/result.hpp"

namespace velmora {

inline constexpr const char* kDefaultDebugLogPath = "/tmp/velmora_engine_debug.log";
inline constexpr const char* kDefaultErrorLogPath = "/tmp/velmora_engine_error.log";

// Where one log goes: its path and the folder its walk reached.
class LogPlace {
 public:
  explicit LogPlace(std::string path) : path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Appends one whole line; the error says why it was lost. `failure`
  // (when given) tells a missing folder on the way from the rest.
  Result<void> append(std::string_view line, int stall_ms, WalkFailure* failure = nullptr) const;

 private:
  Result<int> open_line_file(WalkFailure* failure) const;
  std::string path_;
  mutable std::mutex mu_;
  mutable FolderHandle folder_;  // walked once, then kept
  mutable std::string folder_text_, name_;
};

// A log path cell's value: the path, sharing its place.
struct LogTarget {
  LogTarget(std::string path) : place(std::make_shared<const LogPlace>(std::move(path))) {}
  LogTarget(const char* path) : LogTarget(std::string(path)) {}
  explicit LogTarget(std::shared_ptr<const LogPlace> p) : place(std::move(p)) {}
  const std::string& path() const { return place->path(); }
  friend bool operator==(const LogTarget& a, const std::string& b) { return a.path() == b; }
  friend bool operator==(const LogTarget& a, const LogTarget& b) { return a.path() == b.path(); }
  std::shared_ptr<const LogPlace> place;
};
using LogPathCell = RwCell<std::optional<LogTarget>>;

struct LogSink {
  SharedCell<bool> debug_enabled = make_cell<bool>(false);
  SharedCell<std::optional<LogTarget>> debug_path = make_cell<std::optional<LogTarget>>();
  SharedCell<bool> error_enabled = make_cell<bool>(false);
  SharedCell<std::optional<LogTarget>> error_path = make_cell<std::optional<LogTarget>>();
};

// "log file '{}' belongs to another user"
std::string foreign_log_text(const std::string& path);
// A log line of now: the time and the message, addresses' credentials masked.
std::string log_line_now(std::string_view message);
// The stall after which a log line on a full pipe is dropped.
inline constexpr int kLogStallMs = 10;

// The permission bits of log files created from now on (set once at start).
void set_log_file_mode(mode_t mode);

// "[<unix seconds with three decimals>] <message>\n"
std::string format_log_line(double unix_seconds, std::string_view message);

void append_log_line(const RwCell<bool>& enabled, const LogPathCell& path, std::string_view message);
void debug_log(const LogSink& log, std::string_view message);
void error_log(const LogSink& log, std::string_view message);
bool debug_log_enabled(const LogSink& log);

// A log callback that owns the two debug cells.
class DebugLogSink {
 public:
  DebugLogSink(SharedCell<bool> enabled, SharedCell<std::optional<LogTarget>> path)
      : enabled_(std::move(enabled)), path_(std::move(path)) {}
  explicit DebugLogSink(const LogSink& log) : DebugLogSink(log.debug_enabled, log.debug_path) {}
  void operator()(std::string_view message) const { append_log_line(*enabled_, *path_, message); }

 private:
  SharedCell<bool> enabled_;
  SharedCell<std::optional<LogTarget>> path_;
};

}  // namespace velmora
