#pragma once
// Runs jobs 0..count-1, at most `window` at a time, on the caller's own
// (single-threaded) executor, and hands back their results in job order.
// The render, the analysis commands and the gain manifest use it to load
// and measure several files at once while answering exactly as if they had
// gone one after another: the caller walks the results in list order.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <asio.hpp>

namespace velmora {

template <class T>
using WindowedJob = std::function<asio::awaitable<T>(std::size_t index)>;

namespace detail {

template <class T>
struct WindowState {
  WindowState(asio::any_io_executor ex, std::size_t count, WindowedJob<T> job)
      : timer(ex, asio::steady_timer::time_point::max()), results(count), job(std::move(job)) {}
  asio::steady_timer timer;  // never expires; cancelled to wake the waiter
  std::vector<std::optional<T>> results;
  WindowedJob<T> job;
  std::size_t finished = 0;
  std::exception_ptr failure;
};

template <class T>
asio::awaitable<void> run_window_slot(std::shared_ptr<WindowState<T>> st, std::size_t index) {
  T r = co_await st->job(index);
  st->results[index] = std::move(r);
}

template <class T>
void start_window_slot(asio::any_io_executor ex, const std::shared_ptr<WindowState<T>>& st, std::size_t index) {
  asio::co_spawn(ex, run_window_slot<T>(st, index), [st](std::exception_ptr e) {
    if (e && !st->failure) st->failure = e;
    ++st->finished;
    st->timer.cancel();
  });
}

}  // namespace detail

template <class T>
asio::awaitable<std::vector<T>> run_windowed(std::size_t count, std::size_t window, const WindowedJob<T>& job) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<detail::WindowState<T>>(ex, count, job);
  if (window == 0) window = 1;
  std::size_t next = 0;
  // Every slot finishes on this same executor, so the counts cannot change
  // between a check and the wait that follows it.
  while (st->finished < count) {
    while (next < count && next - st->finished < window) detail::start_window_slot<T>(ex, st, next++);
    if (st->finished >= count) break;
    std::error_code ec;
    co_await st->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  if (st->failure) std::rethrow_exception(st->failure);
  std::vector<T> out;
  out.reserve(count);
  for (auto& r : st->results) out.push_back(std::move(*r));
  co_return out;
}

}  // namespace velmora
