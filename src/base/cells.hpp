#pragma once
// Control cells the audio thread reads. The audio thread never takes a lock
// that a writer can hold, so the cells it reads come in three lock-free forms:
//
//   Atomic<T>      scalars (gain, pan, cursor, flags): one atomic value;
//   SeqCell<T>     small plain records (positions, tremolo, LFO): a
//                  double-buffered sequence lock, writers serialised by a
//                  mutex; readers never see a half-written value and never
//                  wait for a writer;
//   SnapshotCell<T> larger values and lists (effect chains, zones, the bus):
//                  published whole and swapped, never edited in place; the
//                  swapped-out value is freed by the writer, off the audio
//                  thread, once no reader holds it.
//
// All three are held through shared pointers so every copy of a Track, its
// sources and its handlers share the same cell.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

namespace velmora {

using Instant = std::chrono::steady_clock::time_point;

template <class T>
using Atomic = std::shared_ptr<std::atomic<T>>;

template <class T>
Atomic<T> make_atomic(T v = T{}) {
  return std::make_shared<std::atomic<T>>(v);
}

// Two copies: a writer fills the copy readers are not using, then switches
// the sequence over to it. A reader never waits for a writer (one stalled in
// the middle of a write included); it only reads again when a write
// completed while it was reading.
template <class T>
class SeqLock {
  static_assert(std::is_trivially_copyable_v<T>, "SeqLock holds plain records");
  static constexpr std::size_t kWords = (sizeof(T) + 7) / 8;

 public:
  SeqLock() : SeqLock(T{}) {}
  explicit SeqLock(const T& v) {
    store_words(0, v);
    store_words(1, v);
  }
  SeqLock(const SeqLock&) = delete;
  SeqLock& operator=(const SeqLock&) = delete;

  T load() const {
    for (;;) {
      const std::uint64_t s = seq_.load(std::memory_order_acquire);
      std::uint64_t buf[kWords];
      for (std::size_t i = 0; i < kWords; ++i) buf[i] = words_[s & 1][i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s) {
        T v;
        std::memcpy(static_cast<void*>(&v), buf, sizeof(T));
        return v;
      }
    }
  }

  void store(const T& v) {
    std::lock_guard lk(writer_);
    publish_locked(v);
  }

  // Moves on with every write: a reader that took it before a load() and
  // finds it unchanged later knows the value is still the one it loaded.
  std::uint64_t version() const { return seq_.load(std::memory_order_acquire); }

  // Read, change and write back as one step among writers.
  template <class F>
  void update(F&& f) {
    std::lock_guard lk(writer_);
    T v = load();
    f(v);
    publish_locked(v);
  }

 private:
  void publish_locked(const T& v) {
    const std::uint64_t s = seq_.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    store_words((s + 1) & 1, v);
    seq_.store(s + 1, std::memory_order_release);
  }
  void store_words(std::size_t slot, const T& v) {
    std::uint64_t buf[kWords] = {};
    std::memcpy(buf, static_cast<const void*>(&v), sizeof(T));
    for (std::size_t i = 0; i < kWords; ++i) words_[slot][i].store(buf[i], std::memory_order_relaxed);
  }

  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> words_[2][kWords];
  std::mutex writer_;
};

template <class T>
using SeqCell = std::shared_ptr<SeqLock<T>>;

template <class T>
SeqCell<T> make_seq(const T& v = T{}) {
  return std::make_shared<SeqLock<T>>(v);
}

// A published value. Readers pin it for a short moment (one block) with a
// Guard; publish() swaps in a new value and frees the old one after every
// reader that might hold it has let go. A null value reads as "none".
template <class T>
class Snapshot {
 public:
  Snapshot() = default;
  explicit Snapshot(std::unique_ptr<T> v) : ptr_(v.release()) {}
  Snapshot(const Snapshot&) = delete;
  Snapshot& operator=(const Snapshot&) = delete;
  ~Snapshot() { delete ptr_.load(std::memory_order_relaxed); }

  class Guard {
   public:
    explicit Guard(const Snapshot& s) : s_(&s) {
      s.readers_.fetch_add(1, std::memory_order_acq_rel);
      p_ = s.ptr_.load(std::memory_order_acquire);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { s_->readers_.fetch_sub(1, std::memory_order_release); }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    T& operator*() const { return *p_; }
    explicit operator bool() const { return p_ != nullptr; }

   private:
    const Snapshot* s_;
    T* p_;
  };

  Guard read() const { return Guard(*this); }
  // Cheap presence test without pinning (the value may change right after).
  bool present() const { return ptr_.load(std::memory_order_acquire) != nullptr; }

  // Never call on the audio thread (it waits for readers and frees), nor
  // while holding a Guard of the same cell (it would wait for itself).
  void publish(std::unique_ptr<T> v) {
    std::lock_guard lk(writer_);
    swap_locked(std::move(v));
  }
  void clear() { publish(nullptr); }

  // Read, change and publish as one step among writers: `f` gets the value
  // now published (null for none) and returns the one to publish, so edits
  // that build on the current value never lose one another. `f` runs under
  // the writer lock: keep it short and never publish to this cell from it.
  template <class F>
  void edit(F&& f) {
    std::lock_guard lk(writer_);
    const T* current = ptr_.load(std::memory_order_acquire);
    std::unique_ptr<T> next = std::forward<F>(f)(current);
    swap_locked(std::move(next));
  }

 private:
  void swap_locked(std::unique_ptr<T> v) {
    T* old = ptr_.exchange(v.release(), std::memory_order_acq_rel);
    if (!old) return;
    // A reader that loaded `old` is counted until it lets go; readers that
    // start now see the new value.
    while (readers_.load(std::memory_order_acquire) != 0) std::this_thread::yield();
    delete old;
  }

  std::atomic<T*> ptr_{nullptr};
  mutable std::atomic<int> readers_{0};
  std::mutex writer_;
};

template <class T>
using SnapshotCell = std::shared_ptr<Snapshot<T>>;

template <class T>
SnapshotCell<T> make_snapshot(std::unique_ptr<T> v = nullptr) {
  return std::make_shared<Snapshot<T>>(std::move(v));
}

}  // namespace velmora
