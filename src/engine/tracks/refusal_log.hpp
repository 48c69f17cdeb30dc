#pragma once
// The log of a track's later shots or reloads that the memory budget or the
// track limit refuses: each refused one is skipped, and only the first of a
// run is logged (to the error log, and the debug log), until one succeeds
// again.
#include <string>
#include <string_view>

#include "base/log_sink.hpp"
#include "base/memory_budget.hpp"

namespace velmora {

inline bool is_track_limit_refusal(std::string_view text) { return text.rfind("Error: too many tracks (", 0) == 0; }

class RefusalLog {
 public:
  // `what` names the skipped thing ("rapid 'r': shot skipped"). Errors that
  // are no refusal (a file that fails to load) are not logged here.
  void refused(const LogSink& log, const std::string& what, const std::string& error) {
    if (!is_memory_refusal(error) && !is_track_limit_refusal(error)) return;
    if (logged_) return;
    logged_ = true;
    const std::string line = what + ": " + error + " (further ones are skipped without a line until one succeeds)";
    error_log(log, line);
    debug_log(log, line);
  }
  void succeeded() { logged_ = false; }

 private:
  bool logged_ = false;
};

}  // namespace velmora
