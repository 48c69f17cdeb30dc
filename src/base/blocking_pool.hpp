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
  explicit BlockingPool(std::uint64_t max_threads, std::chrono::milliseconds idle = std::chrono::seconds(10));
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

namespace detail {

template <class R>
struct BlockingWork {
  virtual ~BlockingWork() = default;
  virtual R run() = 0;
};
template <class R, class F>
struct BlockingWorkImpl final : BlockingWork<R> {
  explicit BlockingWorkImpl(F fn) : f(std::move(fn)) {}
  R run() override { return f(); }
  F f;
};

template <class R>
struct BlockingInitiation {
  BlockingPool* pool;
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<BlockingWork<R>> work) const {
    auto ex = asio::get_associated_executor(handler);
    auto guard = asio::make_work_guard(ex);
    pool->submit(PoolJob([work = std::move(work), h = std::move(handler), guard = std::move(guard)]() mutable {
      R r = work->run();
      work.reset();  // the work's captures go on the pool thread, once
      auto e = guard.get_executor();
      asio::post(e, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
    }));
  }
};

}  // namespace detail

// Runs f() on the pool and resumes the awaiting coroutine on its own
// executor with the result. f must not return void.
//
// g++ 12 destroys a closure object twice when it is passed by value through
// coroutine machinery, and also a lambda written as a temporary inside a
// co_await expression. So this is not a coroutine, the work travels as a
// plain holder type, and callers name the lambda before awaiting:
//   auto work = [..] { ... };
//   auto r = co_await run_blocking(pool, std::move(work));
template <class F>
auto run_blocking(BlockingPool& pool, F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value from blocking work");
  std::shared_ptr<detail::BlockingWork<R>> work = std::make_shared<detail::BlockingWorkImpl<R, F>>(std::move(f));
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(detail::BlockingInitiation<R>{&pool},
                                                                      asio::use_awaitable, std::move(work));
}

}  // namespace velmora
