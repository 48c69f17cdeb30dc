/*
 * Ties the log and debug switch names to the functions that flip them, each handler passing on
 * just the part of the context it needs. The two rows that take a file path ask for the blocking
 * pool.
 */
#include "engine/app/actions.hpp"

#include "engine/app/logs.hpp"

namespace velmora {

namespace {

using Ctx = AppActionContext;

std::string row_debug_on(Ctx& c, RowArgs& a) { return cmd_debug_on(text_or(a.cmd.file, kDefaultDebugLogPath), c.log); }
std::string row_debug_off(Ctx& c, RowArgs&) { return cmd_debug_off(c.log); }
std::string row_error_log_on(Ctx& c, RowArgs& a) {
  return cmd_error_log_on(text_or(a.cmd.file, kDefaultErrorLogPath), c.log);
}
std::string row_error_log_off(Ctx& c, RowArgs&) { return cmd_error_log_off(c.log); }
std::string row_vwav_debug_on(Ctx& c, RowArgs&) { return cmd_vwav_debug_on(c.vwav_debug); }
std::string row_vwav_debug_off(Ctx& c, RowArgs&) { return cmd_vwav_debug_off(c.vwav_debug); }

constexpr ActionRow<Ctx> kRows[] = {
    {"debug_on", row_debug_on, kDefaultRowFlags | kRunsOnBlockingPool},
    {"debug_off", row_debug_off},
    {"error_log_on", row_error_log_on, kDefaultRowFlags | kRunsOnBlockingPool},
    {"error_log_off", row_error_log_off}, {"vwav_debug_on", row_vwav_debug_on}, {"vwav_debug_off", row_vwav_debug_off},
};

}  // namespace

// The registry keeps the address of each row, so the span must view storage that lasts as long as
// the program, as kRows does.
std::span<const ActionRow<AppActionContext>> app_action_rows() { return kRows; }

}  // namespace velmora
