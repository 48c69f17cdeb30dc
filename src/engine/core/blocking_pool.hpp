#pragma once
// The blocking pool: threads for work that must not run on the runtime's
// workers (decoding, file and device I/O, child processes). Threads are made
// on demand up to a maximum and leave after a while idle.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio.hpp>

namespace velmora {

// A move-only callable (std::function needs copyable targets).
class PoolJob {
 public:
  PoolJob() = default;
  template <class F>
  PoolJob(F f) : impl_(std::make_unique<Impl<F>>(std::move(f))) {}
  void operator()() { impl_->run(); }
  explicit operator bool() const { return static_cast<bool>(impl_); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Impl : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

class BlockingPool {
 public:
  explicit BlockingPool(std::uint64_t max_threads,
                        std::chrono::milliseconds idle = std::chrono::seconds(10));
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. When no thread can be made and none exists, the job runs
  // on the caller's thread.
  void submit(PoolJob job);
  // Stops taking jobs and waits up to `wait` for running ones.
  void shutdown(std::chrono::milliseconds wait);
  std::uint64_t max_threads() const { return max_; }
  std::uint64_t threads() const;

 private:
  void worker();
  struct State;
  std::shared_ptr<State> st_;
  std::uint64_t max_;
  std::chrono::milliseconds idle_;
};

// Runs f() on the pool and resumes the awaiting coroutine on its own
// executor with the result. f must not return void.
template <class F>
asio::awaitable<std::invoke_result_t<F>> run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value from blocking work");
  auto ex = co_await asio::this_coro::executor;
  std::optional<R> out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<R>)>(
      [&pool, ex](auto handler, F fn) mutable {
        auto guard = asio::make_work_guard(ex);
        pool.submit(PoolJob([fn = std::move(fn), h = std::move(handler), guard = std::move(guard)]() mutable {
          std::optional<R> r;
          r.emplace(fn());
          auto e = guard.get_executor();
          asio::post(e, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        }));
      },
      asio::use_awaitable, std::move(f));
  co_return std::move(*out);
}

}  // namespace velmora
