#pragma once
// The log switch actions: debug and error logs on and off, the VWAV debug
// switch. The sink itself is base/log_sink.hpp. Switching a log on walks
// its folders and writes its first line, so a target the write rules refuse
// is answered at once (the log then stays as it was); these run on the
// blocking pool.
#include <string>

#include "base/cell.hpp"
#include "base/log_sink.hpp"

namespace velmora {

std::string cmd_debug_on(const std::string& path, LogSink& log);
std::string cmd_debug_off(LogSink& log);
std::string cmd_error_log_on(const std::string& path, LogSink& log);
std::string cmd_error_log_off(LogSink& log);
std::string cmd_vwav_debug_on(RwCell<bool>& vwav_debug);
std::string cmd_vwav_debug_off(RwCell<bool>& vwav_debug);

}  // namespace velmora
