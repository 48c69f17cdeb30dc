#include "engine/app/logs.hpp"

#include <memory>
#include <optional>

#include "base/replace_file.hpp"

namespace velmora {

namespace {

// Switches a log on once its first line is written: a target the write
// rules refuse, or one that takes nothing, is answered with the error and
// the log stays as it was. A folder on the way that does not exist yet is
// no error: the lines are lost until it appears.
std::optional<std::string> switch_log_on(const std::string& path, const std::string& first_line, RwCell<bool>& enabled,
                                         LogPathCell& cell) {
  auto place = std::make_shared<const LogPlace>(path);
  WalkFailure failure;
  if (auto r = place->append(log_line_now(first_line), kLogStallMs, &failure); !r && !failure.missing_folder) {
    if (r.error() == foreign_log_text(path)) return "Error: " + r.error();
    return write_failure_reply("Error: cannot write log '" + path + "': ", r.error());
  }
  cell.set(LogTarget(std::move(place)));
  enabled.set(true);
  return std::nullopt;
}

}  // namespace

std::string cmd_debug_on(const std::string& path, LogSink& log) {
  if (auto e = switch_log_on(path, "Debug logging started, writing to: " + path, *log.debug_enabled, *log.debug_path))
    return *e;
  return "OK: debug logging enabled, writing to '" + path + "'";
}

std::string cmd_debug_off(LogSink& log) {
  debug_log(log, "Debug logging stopped");
  log.debug_enabled->set(false);
  log.debug_path->set(std::nullopt);
  return "OK: debug logging disabled";
}

std::string cmd_error_log_on(const std::string& path, LogSink& log) {
  if (auto e = switch_log_on(path, "Error logging started, writing to: " + path, *log.error_enabled, *log.error_path))
    return *e;
  return "OK: error logging enabled, writing to '" + path + "'";
}

std::string cmd_error_log_off(LogSink& log) {
  error_log(log, "Error logging stopped");
  log.error_enabled->set(false);
  log.error_path->set(std::nullopt);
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
