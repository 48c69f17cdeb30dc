#include "base/memory_budget.hpp"

#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
