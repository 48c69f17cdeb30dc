#include "engine/app/logs.hpp"

namespace velmora {

std::string cmd_debug_on(const std::string& path, LogSink& log) {
  log.debug_enabled->set(true);
  log.debug_path->set(path);
  debug_log(log, "Debug logging started, writing to: " + path);
  return "OK: debug logging enabled, writing to '" + path + "'";
}

std::string cmd_debug_off(LogSink& log) {
  debug_log(log, "Debug logging stopped");
  log.debug_enabled->set(false);
  log.debug_path->set(std::nullopt);
  return "OK: debug logging disabled";
}

std::string cmd_error_log_on(const std::string& path, LogSink& log) {
  log.error_enabled->set(true);
  log.error_path->set(path);
  error_log(log, "Error logging started, writing to: " + path);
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
