/*
 * Adapts action requests to the loading functions: each row function takes its fields from the
 * request, fills in a default where it has one, and hands them on with the shared load context. A
 * table ties action names to these functions, and the accessor at the end exposes it as a span.
 * Plain rows return their reply directly, while pinning and warming the cache are coroutines that
 * await theirs.
 */
#include "engine/loading/actions.hpp"

#include <cstdint>
#include <utility>

#include "engine/loading/bank_replies.hpp"
#include "engine/loading/cache_commands.hpp"
#include "engine/loading/download_cache.hpp"
#include "engine/loading/resolve.hpp"
#include "engine/loading/vwav/vwav.hpp"

namespace velmora {

namespace {

using Ctx = LoadingActionContext;

// The bank services write their debug lines through the engine's debug log.
BankLogFn bank_log(const LoadContextHandle& load) {
  // The handle is captured by value, so the returned function stays usable after this call's
  // argument is gone.
  return [load](std::string_view m) { debug_log(load->log, m); };
}

std::string row_list_banks(Ctx& c, RowArgs&) { return cmd_list_banks(c.load->banks); }
std::string row_dump_bank_paths(Ctx& c, RowArgs& a) {
  return cmd_dump_bank_paths(c.load->banks, text_or(a.cmd.file, "bank_paths.txt"));
}
std::string row_load_bank(Ctx& c, RowArgs& a) {
  return reply_load_bank(c.load->banks, text_or(a.cmd.file, ""), bank_log(c.load));
}
std::string row_reload_bank(Ctx& c, RowArgs& a) {
  return reply_reload_bank(c.load->banks, text_or(a.cmd.file, ""), bank_log(c.load));
}
std::string row_unload_bank(Ctx& c, RowArgs& a) {
  return reply_unload_bank(c.load->banks, text_or(a.cmd.file, ""), bank_log(c.load));
}

asio::awaitable<std::string> row_cache_pin(Ctx& c, RowArgs& a) {
  std::string file = text_or(a.cmd.file, "");
  // A handle of its own is moved into the awaited call, so that work holds a reference to the
  // context while it is suspended.
  LoadContextHandle load = c.load;
  co_return co_await cmd_cache_pin(std::move(load), std::move(file), a.request);
}
std::string row_cache_unpin(Ctx& c, RowArgs& a) { return cmd_cache_unpin(*c.load, text_or(a.cmd.file, "")); }
std::string row_cache_clear(Ctx& c, RowArgs&) { return cmd_cache_clear(*c.load); }
asio::awaitable<std::string> row_warm_cache(Ctx& c, RowArgs& a) {
  std::string pattern = text_or(a.cmd.file, "");
  std::optional<std::uint64_t> limit;
  // A request without a limit leaves this empty, which keeps "no limit given" distinct from a
  // limit of 0.
  if (a.cmd.limit) limit = static_cast<std::uint64_t>(*a.cmd.limit);
  LoadContextHandle load = c.load;
  co_return co_await cmd_warm_cache(std::move(load), std::move(pattern), std::move(limit), a.request);
}
std::string row_cache_list(Ctx&, RowArgs&) { return cmd_cache_list(); }
std::string row_cache_cleanup(Ctx&, RowArgs& a) { return cmd_cache_cleanup(a.cmd.cache_limit_mb); }

// Resolution and reading touch the file system: on the blocking pool.
std::string row_vwav_info(Ctx& c, RowArgs& a) {
  const LoadContext& load = *c.load;
  // The resolver borrows the context by reference, which holds because the call finishes before
  // this function returns.
  return cmd_vwav_info(a.cmd.file, [&load](const std::string& text) { return resolve_file(load, text); });
}

// Two names may share one function, as "banks" and "list_banks" do. Rows that add a pool flag keep
// the default flags by or-ing them in.
constexpr ActionRow<Ctx> kRows[] = {
    {"banks", row_list_banks},
    {"list_banks", row_list_banks},
    {"dump_bank_paths", row_dump_bank_paths, kDefaultRowFlags | kRunsOnWritePool},
    {"load_bank", row_load_bank},
    {"reload_bank", row_reload_bank},
    {"unload_bank", row_unload_bank},
    {"unload_banks", row_unload_bank},
    {"cache_pin", row_cache_pin},
    {"cache_unpin", row_cache_unpin},
    {"cache_clear", row_cache_clear},
    {"warm_cache", row_warm_cache},
    {"cache_list", row_cache_list},
    {"cache_cleanup", row_cache_cleanup},
    {"vwav_info", row_vwav_info, kDefaultRowFlags | kRunsOnBlockingPool},
};

}  // namespace

std::span<const ActionRow<LoadingActionContext>> loading_action_rows() { return kRows; }

}  // namespace velmora
