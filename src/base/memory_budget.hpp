#pragma once
// The engine-wide budget for audio held in memory: decoded clips and the
// buffers prepared from them (a track's reshaped copy, a stretch, a render's
// whole mix). A buffer is charged before it is made and carries its charge,
// so the bytes come back when its last holder drops it. A charge that would
// pass the limit is refused with the reply text, and nothing is allocated.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace velmora {

class MemoryCharge;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t limit_bytes);
  MemoryBudget();  // the default limit

  void set_limit(std::uint64_t bytes) { state_->limit.store(bytes); }
  std::uint64_t limit() const { return state_->limit.load(); }
  std::uint64_t used() const { return state_->used.load(); }

  // Takes `bytes`, or refuses with "Error: not enough memory for {what}
  // (budget {limit in MB} MB)".
  Result<MemoryCharge> charge(std::uint64_t bytes, std::string_view what) const;

  struct State {
    std::atomic<std::uint64_t> limit{0};
    std::atomic<std::uint64_t> used{0};
  };

 private:
  std::shared_ptr<State> state_;
};

// Bytes taken from a budget, given back when the charge is dropped.
class MemoryCharge {
 public:
  MemoryCharge() = default;
  MemoryCharge(std::shared_ptr<MemoryBudget::State> state, std::uint64_t bytes)
      : state_(std::move(state)), bytes_(bytes) {}
  MemoryCharge(MemoryCharge&& o) noexcept : state_(std::move(o.state_)), bytes_(std::exchange(o.bytes_, 0)) {}
  MemoryCharge& operator=(MemoryCharge&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      bytes_ = std::exchange(o.bytes_, 0);
    }
    return *this;
  }
  MemoryCharge(const MemoryCharge&) = delete;
  MemoryCharge& operator=(const MemoryCharge&) = delete;
  ~MemoryCharge() { release(); }
  std::uint64_t bytes() const { return bytes_; }

 private:
  void release();
  std::shared_ptr<MemoryBudget::State> state_;
  std::uint64_t bytes_ = 0;
};

// Half of the smaller of physical memory and this process's control-group
// memory limit.
std::uint64_t default_memory_budget();
// The memory limit of the control group this process runs in: the
// smallest limit set from its own group up to its hierarchy's root, in the
// unified hierarchy (v2) and in a v1 memory hierarchy alike; none when no
// level sets one.
std::optional<std::uint64_t> cgroup_memory_limit();
// The same for the groups that `proc_cgroup` (the text of /proc/self/cgroup)
// names, with the control-group file system mounted at `root`
// ("/sys/fs/cgroup"; a v1 hierarchy in the folder named by its controller
// list, such as "memory"). A level whose limit file is missing is skipped;
// "max", and v1's page-rounded "unlimited", set no limit.
std::optional<std::uint64_t> cgroup_memory_limit_at(const std::string& root, std::string_view proc_cgroup);

// The refusal text, and whether a text is one (handlers pass it on whole).
std::string memory_refusal(std::string_view what, std::uint64_t limit_bytes);
bool is_memory_refusal(std::string_view text);

// A value that holds its charge: shared, read-only, and the bytes given back
// with the last holder.
template <class T>
std::shared_ptr<const T> share_charged(T value, MemoryCharge charge) {
  struct Held {
    T value;
    MemoryCharge charge;
  };
  auto held = std::make_shared<const Held>(Held{std::move(value), std::move(charge)});
  return std::shared_ptr<const T>(held, &held->value);
}

}  // namespace velmora
