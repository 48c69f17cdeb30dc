#pragma once
// An unbounded first-in first-out queue between any number of senders (on
// any thread) and one receiving task: a deque under a mutex plus a wake-up.
//
// Sending never waits; it fails only when the receiver is gone, and then the
// message comes back. Once every sender is gone the receiver sees the queue
// as closed after it has taken what was sent before. (Asio's channels are
// bounded, and their close() drops what is buffered.)
//
// The wake-up is a timer that never expires, cancelled on the receiver's
// executor; the receiver's wait checks the deque in the same step as it
// starts waiting, so no wake-up is lost. The receiver's executor must
// serialise its handlers (a strand, or a loop run by one thread).
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>

namespace velmora {

namespace detail {

template <class T>
struct QueueCore : std::enable_shared_from_this<QueueCore<T>> {
  explicit QueueCore(asio::any_io_executor ex) : executor(ex), wake(ex) {
    wake.expires_at(asio::steady_timer::time_point::max());
  }
  void notify() {
    {
      std::lock_guard lk(m);
      if (receiver_gone) return;
    }
    asio::post(executor, [self = this->shared_from_this()] { self->wake.cancel(); });
  }

  std::mutex m;
  std::deque<T> items;
  bool receiver_gone = false;
  bool senders_gone = false;
  asio::any_io_executor executor;
  asio::steady_timer wake;  // used on `executor` only
};

// Shared by every copy of one queue's senders; its end closes the queue.
template <class T>
struct SenderToken {
  explicit SenderToken(std::shared_ptr<QueueCore<T>> c) : core(std::move(c)) {}
  ~SenderToken() {
    {
      std::lock_guard lk(core->m);
      core->senders_gone = true;
    }
    core->notify();
  }
  std::shared_ptr<QueueCore<T>> core;
};

}  // namespace detail

template <class T>
class QueueSender {
 public:
  QueueSender() = default;
  explicit QueueSender(std::shared_ptr<detail::QueueCore<T>> core)
      : token_(std::make_shared<detail::SenderToken<T>>(std::move(core))) {}

  // Nothing when queued; the message itself when the receiver is gone (or
  // this sender was never connected).
  std::optional<T> send(T message) const {
    if (!token_) return std::optional<T>(std::move(message));
    auto& core = *token_->core;
    {
      std::lock_guard lk(core.m);
      if (core.receiver_gone) return std::optional<T>(std::move(message));
      core.items.push_back(std::move(message));
    }
    core.notify();
    return std::nullopt;
  }
  explicit operator bool() const { return static_cast<bool>(token_); }

 private:
  std::shared_ptr<detail::SenderToken<T>> token_;
};

template <class T>
class QueueReceiver {
 public:
  QueueReceiver() = default;
  explicit QueueReceiver(std::shared_ptr<detail::QueueCore<T>> core) : core_(std::move(core)) {}
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& o) noexcept {
    if (this != &o) {
      close();
      core_ = std::move(o.core_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  // The receiver leaves: senders fail from now on and what waits is dropped.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(core_->m);
      core_->receiver_gone = true;
      dropped.swap(core_->items);
    }
    core_.reset();
  }

  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard lk(core_->m);
    if (core_->items.empty()) return std::nullopt;
    std::optional<T> out(std::move(core_->items.front()));
    core_->items.pop_front();
    return out;
  }
  // Every sender is gone and nothing is left to take.
  bool closed() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return core_->senders_gone && core_->items.empty();
  }
  bool ready() const {
    if (!core_) return true;
    std::lock_guard lk(core_->m);
    return !core_->items.empty() || core_->senders_gone;
  }
  // Suspends until a message is there or the queue is closed; runs on the
  // queue's executor.
  asio::awaitable<void> wait() {
    std::shared_ptr<detail::QueueCore<T>> core = core_;
    while (core && !ready()) {
      auto r = co_await core->wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
      (void)r;
      core->wake.expires_at(asio::steady_timer::time_point::max());
      // Cancelled by the caller (another event came first): give up quietly.
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

 private:
  std::shared_ptr<detail::QueueCore<T>> core_;
};

// A new queue whose receiver waits on `receiver_executor`.
template <class T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_queue(asio::any_io_executor receiver_executor) {
  auto core = std::make_shared<detail::QueueCore<T>>(receiver_executor);
  return {QueueSender<T>(core), QueueReceiver<T>(core)};
}

}  // namespace velmora
