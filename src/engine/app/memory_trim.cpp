/*
 * Waits one interval, trims the allocator's free memory, and repeats until a wait fails.
 */
#include "engine/app/memory_trim.hpp"

#include <malloc.h>

namespace velmora {

asio::awaitable<void> memory_trim_task(std::chrono::milliseconds interval) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  for (;;) {
    timer.expires_after(interval);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    // A cancelled wait ends the task without a trim.
    if (ec) co_return;
    ::malloc_trim(0);
  }
}

}  // namespace velmora
