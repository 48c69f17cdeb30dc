/*
 * Takes a permit at once when one is free, otherwise parks the coroutine's completion handler in a
 * queue that release() serves from the front. One mutex guards both count and queue, and handlers
 * are posted to their own executor, so no coroutine resumes under the lock. acquire() wraps its
 * permit in a Permit that gives it back; after try_acquire_raw() the caller must call release()
 * itself.
 */
#pragma once
// A counting semaphore for coroutines: acquire() suspends without blocking a
// thread; permits are handed to waiters in arrival order.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include <asio.hpp>

namespace velmora {

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::uint64_t permits) : permits_(permits) {}

  // Releases its permit when dropped.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Permit& operator=(Permit&& o) noexcept {
      // Self-assignment must skip this, or reset() would give away the permit being kept.
      if (this != &o) {
        reset();
        s_ = o.s_;
        o.s_ = nullptr;
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (s_) s_->release();
      s_ = nullptr;
    }
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AsyncSemaphore* s_ = nullptr;
  };

  asio::awaitable<Permit> acquire() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          std::unique_lock lk(m_);
          if (permits_ > 0) {
            --permits_;
            lk.unlock();
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, std::move(handler));
            return;
          }
          auto ex = asio::get_associated_executor(handler);
          // std::function needs a copyable target, so the move-only handler sits behind a
          // shared_ptr.
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          waiters_.push_back([h, ex]() mutable { asio::post(ex, std::move(*h)); });
        },
        asio::use_awaitable);
    co_return Permit(this);
  }

  bool try_acquire_raw() {
    std::lock_guard lk(m_);
    if (permits_ == 0) return false;
    --permits_;
    return true;
  }

  void release() {
    std::function<void()> w;
    {
      std::lock_guard lk(m_);
      if (waiters_.empty()) {
        // Permits rise only when nobody waits: with 0 permits and one waiter, the count stays 0
        // and a newcomer cannot overtake.
        ++permits_;
        return;
      }
      w = std::move(waiters_.front());
      waiters_.pop_front();
    }
    w();  // the permit passes straight to the waiter
  }

  std::uint64_t available() const {
    std::lock_guard lk(m_);
    return permits_;
  }

 private:
  mutable std::mutex m_;
  std::uint64_t permits_;
  std::deque<std::function<void()>> waiters_;
};

}  // namespace velmora
