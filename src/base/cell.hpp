#pragma once
// A value under its own reader-writer lock. Locks are held only while the
// value is read or changed.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace velmora {

template <class T>
class RwCell {
 public:
  RwCell() = default;
  explicit RwCell(T v) : value_(std::move(v)) {}

  T get() const {
    std::shared_lock lk(m_);
    return value_;
  }
  void set(T v) {
    std::unique_lock lk(m_);
    value_ = std::move(v);
  }
  template <class F>
  decltype(auto) read(F&& f) const {
    std::shared_lock lk(m_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) write(F&& f) {
    std::unique_lock lk(m_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::shared_mutex m_;
  T value_{};
};

// Cells handed to code that holds no Engine (threads, long-running tasks).
template <class T>
using SharedCell = std::shared_ptr<RwCell<T>>;

template <class T>
SharedCell<T> make_cell(T v = T{}) {
  return std::make_shared<RwCell<T>>(std::move(v));
}

}  // namespace velmora
