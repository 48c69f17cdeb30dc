#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace velmora {

namespace {

constexpr std::string_view kRefusalPrefix = "Error: not enough memory for ";

std::optional<std::uint64_t> read_limit_file(const std::string& path) {
  std::ifstream f(path);
  std::string word;
  if (!(f >> word) || word == "max" || word.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : word) {
    if (c < '0' || c > '9') return std::nullopt;
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // cgroup v1 writes a page-rounded "unlimited" near 2^63.
  if (v == 0 || v >= (1ull << 62)) return std::nullopt;
  return v;
}

// The path of this process's group under the unified hierarchy ("0::/x").
std::optional<std::string> own_cgroup_path() {
  std::ifstream f("/proc/self/cgroup");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  return std::nullopt;
}

}  // namespace

MemoryBudget::MemoryBudget(std::uint64_t limit_bytes) : state_(std::make_shared<State>()) {
  state_->limit.store(limit_bytes);
}

MemoryBudget::MemoryBudget() : MemoryBudget(default_memory_budget()) {}

Result<MemoryCharge> MemoryBudget::charge(std::uint64_t bytes, std::string_view what) const {
  const std::uint64_t limit = state_->limit.load();
  std::uint64_t used = state_->used.load();
  for (;;) {
    if (bytes > limit || used > limit - bytes) return err(memory_refusal(what, limit));
    if (state_->used.compare_exchange_weak(used, used + bytes)) break;
  }
  return MemoryCharge(state_, bytes);
}

void MemoryCharge::release() {
  if (state_ && bytes_) state_->used.fetch_sub(bytes_);
  bytes_ = 0;
  state_.reset();
}

std::optional<std::uint64_t> cgroup_memory_limit() {
  std::optional<std::uint64_t> best;
  auto take = [&best](std::optional<std::uint64_t> v) {
    if (v && (!best || *v < *best)) best = v;
  };
  if (auto own = own_cgroup_path()) {
    // Every group from this one up to the root may set a limit.
    std::string p = *own;
    for (;;) {
      take(read_limit_file("/sys/fs/cgroup" + p + (p.empty() || p.back() != '/' ? "/" : "") + "memory.max"));
      if (p.empty() || p == "/") break;
      const auto slash = p.find_last_of('/');
      p = slash == std::string::npos || slash == 0 ? std::string() : p.substr(0, slash);
    }
  }
  take(read_limit_file("/sys/fs/cgroup/memory/memory.limit_in_bytes"));
  return best;
}

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t physical =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 4ull << 30;
  if (auto cg = cgroup_memory_limit()) physical = std::min(physical, *cg);
  return physical / 2;
}

std::string memory_refusal(std::string_view what, std::uint64_t limit_bytes) {
  return std::string(kRefusalPrefix) + std::string(what) + " (budget " + std::to_string(limit_bytes >> 20) + " MB)";
}

bool is_memory_refusal(std::string_view text) { return text.rfind(kRefusalPrefix, 0) == 0; }

}  // namespace velmora
