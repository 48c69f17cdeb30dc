#include "base/memory_budget.hpp"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

TEST(MemoryBudget, ChargesUpToTheLimitAndRefusesPastItWithoutTaking) {
  MemoryBudget b(10u << 20);
  auto first = b.charge(6u << 20, "'a.wav'");
  ASSERT_TRUE(first);
  EXPECT_EQ(b.used(), 6u << 20);
  auto second = b.charge(5u << 20, "'b.wav'");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Error: not enough memory for 'b.wav' (budget 10 MB)");
  EXPECT_TRUE(is_memory_refusal(second.error()));
  EXPECT_EQ(b.used(), 6u << 20);  // a refusal takes nothing
  auto exact = b.charge(4u << 20, "rest");
  ASSERT_TRUE(exact);
  EXPECT_EQ(b.used(), b.limit());
  // A charge too large for any budget does not wrap around.
  EXPECT_FALSE(b.charge(~std::uint64_t{0}, "huge"));
  { MemoryCharge dropped = std::move(first.value()); }
  EXPECT_EQ(b.used(), 4u << 20);
}

TEST(MemoryBudget, ASharedValueGivesItsBytesBackWithItsLastHolder) {
  MemoryBudget b(1000);
  std::shared_ptr<const std::vector<float>> kept;
  {
    auto c = b.charge(400, "clip");
    ASSERT_TRUE(c);
    auto shared = share_charged(std::vector<float>(100, 0.5f), std::move(c.value()));
    kept = shared;
    EXPECT_EQ(b.used(), 400u);
  }
  EXPECT_EQ(b.used(), 400u);  // still held
  EXPECT_EQ((*kept)[99], 0.5f);
  kept.reset();
  EXPECT_EQ(b.used(), 0u);
}


struct CgroupCase {
  const char* what;
  std::map<std::string, std::string> files;  // under the fake /sys/fs/cgroup
  const char* proc_cgroup;                   // the fake /proc/self/cgroup
  std::optional<std::uint64_t> limit;
};

TEST(CgroupMemoryLimit, TheSmallestLimitOnTheWayUpFromTheProcessGroup) {
  constexpr std::uint64_t G = 1ull << 30;
  const std::string unlimited_v1 = "9223372036854771712\n";
  const std::vector<CgroupCase> cases = {
      {"v2: the own group's limit",
       {{"memory.max", "max\n"}, {"app/memory.max", "max\n"}, {"app/job/memory.max", "4294967296\n"}},
       "0::/app/job\n",
       4 * G},
      {"v2: a parent's smaller limit counts",
       {{"app/memory.max", "2147483648\n"}, {"app/job/memory.max", "4294967296\n"}},
       "0::/app/job\n",
       2 * G},
      {"v2: max at every level", {{"memory.max", "max\n"}, {"app/memory.max", "max\n"}}, "0::/app\n", std::nullopt},
      {"v1: the own group, not only the root file",
       {{"memory/memory.limit_in_bytes", unlimited_v1},
        {"memory/user.slice/memory.limit_in_bytes", unlimited_v1},
        {"memory/user.slice/job/memory.limit_in_bytes", "4294967296\n"}},
       "12:pids:/user.slice\n5:memory:/user.slice/job\n1:name=systemd:/user.slice/job\n",
       4 * G},
      {"v1: nested limits, the smallest wins",
       {{"memory/a/memory.limit_in_bytes", "1073741824\n"}, {"memory/a/b/memory.limit_in_bytes", "3221225472\n"}},
       "7:memory:/a/b\n",
       1 * G},
      {"v1: a controller list holding memory names the folder",
       {{"cpu,memory/g/memory.limit_in_bytes", "3221225472\n"}},
       "3:cpu,memory:/g\n",
       3 * G},
      {"v1: a list without memory is not read",
       {{"memorybank/g/memory.limit_in_bytes", "1073741824\n"}, {"cpu/g/memory.limit_in_bytes", "1073741824\n"}},
       "4:memorybank:/g\n2:cpu:/g\n",
       std::nullopt},
      {"v1: missing levels (a container hiding its ancestors) are skipped",
       {{"memory/memory.limit_in_bytes", "4294967296\n"}},
       "9:memory:/docker/0123abcd\n",
       4 * G},
      {"v1 and v2 together: the smaller",
       {{"memory/g/memory.limit_in_bytes", "3221225472\n"}, {"g/memory.max", "2147483648\n"}},
       "0::/g\n6:memory:/g\n",
       2 * G},
      {"no files at all", {}, "0::/a\n5:memory:/a\n", std::nullopt},
      {"a group outside the namespace's view reads its root only",
       {{"memory.max", "1073741824\n"}, {"x/memory.max", "1\n"}},
       "0::/../x\n",
       1 * G},
      {"an empty or unreadable /proc/self/cgroup", {{"memory.max", "1073741824\n"}}, "", std::nullopt},
  };
  for (const CgroupCase& c : cases) {
    test::TempDir root("velmora-cgroup");
    for (const auto& [path, text] : c.files) root.write(path, text);
    EXPECT_EQ(cgroup_memory_limit_at(root.path().string(), c.proc_cgroup), c.limit) << c.what;
  }
}

}  // namespace
}  // namespace velmora
