/*
 * Limits memory by counting bytes against a shared total. The default limit comes from physical
 * memory and the control-group files, whose smallest value is found by walking each group's levels
 * up to the root. A charge adds its bytes to the shared counter atomically and returns an object
 * that subtracts them when released. Copies of a budget and its outstanding charges share one
 * state through a shared pointer, so a charge may outlive the budget that issued it.
 */
#include "base/memory_budget.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <vector>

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
    // Checked before multiplying so the next step cannot wrap: the largest v let through,
    // 1844674407370955160, gives at most 18446744073709551609, still within 64 bits.
    if (v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // cgroup v1 writes a page-rounded "unlimited" near 2^63.
  if (v == 0 || v >= (1ull << 62)) return std::nullopt;
  return v;
}

std::string whole_file(const std::string& path) {
  std::ifstream f(path);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

// The levels from `group` (a path such as "/a/b") up to the hierarchy's
// root: "/a/b", "/a", "/". A path that is not absolute or holds a ".."
// component (a group outside this namespace's view) gives its root only.
std::vector<std::string> levels_up(std::string group) {
  std::vector<std::string> out;
  const bool outside = group.empty() || group.front() != '/' || group == "/.." || group.find("/../") != std::string::npos ||
                       (group.size() >= 3 && group.compare(group.size() - 3, 3, "/..") == 0);
  if (outside) return {"/"};
  while (group.size() > 1 && group.back() == '/') group.pop_back();
  for (;;) {
    out.push_back(group);
    if (group == "/") break;
    const auto slash = group.find_last_of('/');
    // A slash at 0 means the parent is the root. The plain substr would give an empty string
    // there, which never equals "/", and the loop would not end.
    group = slash == 0 ? std::string("/") : group.substr(0, slash);
  }
  return out;
}

std::string limit_file(const std::string& dir, const std::string& group, const char* file) {
  return dir + (group == "/" ? std::string("/") : group + "/") + file;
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
    // The first test keeps limit - bytes from wrapping below zero. With limit 100 and used 70, a
    // charge of 30 passes and 31 is refused. If the limit was lowered below what is in use, new
    // charges fail until enough is released.
    if (bytes > limit || used > limit - bytes) return err(memory_refusal(what, limit));
    // A failed exchange reloads `used`, so the check runs again on the current total and two
    // threads cannot both take the last room.
    if (state_->used.compare_exchange_weak(used, used + bytes)) break;
  }
  return MemoryCharge(state_, bytes);
}

void MemoryCharge::release() {
  // Both fields are cleared afterwards, so a repeated call, or one on a moved-from charge,
  // subtracts nothing.
  if (state_ && bytes_) state_->used.fetch_sub(bytes_);
  bytes_ = 0;
  state_.reset();
}

std::optional<std::uint64_t> cgroup_memory_limit_at(const std::string& root, std::string_view proc_cgroup) {
  std::optional<std::uint64_t> best;
  auto take = [&best](std::optional<std::uint64_t> v) {
    if (v && (!best || *v < *best)) best = v;
  };
  // Every group from this one up to its hierarchy's root may set a limit; a
  // level whose file is missing (hidden from a container) gives none.
  auto walk = [&](const std::string& dir, const std::string& group, const char* file) {
    for (const std::string& level : levels_up(group)) take(read_limit_file(limit_file(dir, level, file)));
  };
  std::size_t from = 0;
  while (from < proc_cgroup.size()) {
    std::size_t end = proc_cgroup.find('\n', from);
    if (end == std::string_view::npos) end = proc_cgroup.size();
    const std::string_view line = proc_cgroup.substr(from, end - from);
    from = end + 1;
    // "<hierarchy id>:<controllers joined by commas>:<group path>"
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a group path may itself contain colons.
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string group(line.substr(c2 + 1));
    if (id == "0" && controllers.empty()) {
      walk(root, group, "memory.max");  // the unified hierarchy (v2)
      continue;
    }
    bool memory = false;
    // Compares whole names: "cpu,memory" is tried at 0 and 4, then `at` becomes 11 and ends the
    // loop.
    for (std::size_t at = 0; at <= controllers.size();) {
      std::size_t comma = controllers.find(',', at);
      if (comma == std::string_view::npos) comma = controllers.size();
      if (controllers.substr(at, comma - at) == "memory") memory = true;
      at = comma + 1;
    }
    // A v1 hierarchy is mounted in a folder named by its controller list.
    if (memory) walk(root + "/" + std::string(controllers), group, "memory.limit_in_bytes");
  }
  return best;
}

std::optional<std::uint64_t> cgroup_memory_limit() {
  // An unreadable file yields empty text, hence no groups and no limit.
  return cgroup_memory_limit_at("/sys/fs/cgroup", whole_file("/proc/self/cgroup"));
}

std::uint64_t default_memory_budget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page = ::sysconf(_SC_PAGE_SIZE);
  std::uint64_t physical =
      pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 4ull << 30;
  // With 16 GiB of memory and a 2 GiB group limit, the budget is 1 GiB.
  if (auto cg = cgroup_memory_limit()) physical = std::min(physical, *cg);
  return physical / 2;
}

std::string memory_refusal(std::string_view what, std::uint64_t limit_bytes) {
  // The shift rounds down, so a limit under 1 MiB is shown as 0 MB.
  return std::string(kRefusalPrefix) + std::string(what) + " (budget " + std::to_string(limit_bytes >> 20) + " MB)";
}

// Searching back from position 0 matches only at the start of the text.
bool is_memory_refusal(std::string_view text) { return text.rfind(kRefusalPrefix, 0) == 0; }

}  // namespace velmora
