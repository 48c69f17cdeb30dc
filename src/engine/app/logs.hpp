#pragma once
// The debug and error logs. Each line is appended by opening the file,
// writing the line in one write and closing it again.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/cell.hpp"

namespace velmora {

struct Engine;

inline constexpr const char* kDefaultDebugLogPath = "/tmp/velmora_engine_debug.log";
inline constexpr const char* kDefaultErrorLogPath = "/tmp/velmora_engine_error.log";

// "[<unix seconds with three decimals>] <message>\n"
std::string format_log_line(double unix_seconds, std::string_view message);

void append_log_line(const RwCell<bool>& enabled, const RwCell<std::optional<std::string>>& path,
                     std::string_view message);
void debug_log(const Engine& engine, std::string_view message);
void error_log(const Engine& engine, std::string_view message);
bool debug_log_enabled(const Engine& engine);

// A log callback for threads that hold no Engine: owns the two cells.
class DebugLogSink {
 public:
  DebugLogSink(SharedCell<bool> enabled, SharedCell<std::optional<std::string>> path)
      : enabled_(std::move(enabled)), path_(std::move(path)) {}
  void operator()(std::string_view message) const { append_log_line(*enabled_, *path_, message); }

 private:
  SharedCell<bool> enabled_;
  SharedCell<std::optional<std::string>> path_;
};

std::string cmd_debug_on(const std::string& path, Engine& engine);
std::string cmd_debug_off(Engine& engine);
std::string cmd_error_log_on(const std::string& path, Engine& engine);
std::string cmd_error_log_off(Engine& engine);
std::string cmd_vwav_debug_on(RwCell<bool>& vwav_debug);
std::string cmd_vwav_debug_off(RwCell<bool>& vwav_debug);

}  // namespace velmora
