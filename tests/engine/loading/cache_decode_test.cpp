// The decode cache: byte budget and eviction order, pinning, counters,
// copies on insert and hit, the level rule and the bounded order queue.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/loading/decode_cache.hpp"

namespace velmora {
namespace {

// A sample is a 4-byte float, so clip(10) costs 40 bytes of budget. The default value is quiet
// enough for insert to leave it unscaled.
DecodedAudio clip(std::size_t samples, float value = 0.25f) {
  DecodedAudio a;
  a.samples.assign(samples, value);
  a.sample_rate = 48000;
  a.channels = 2;
  return a;
}

// Returns the held keys in the order of the candidates, not in the cache's own order.
std::vector<std::string> held_keys(const DecodeCache& c, std::initializer_list<const char*> candidates) {
  std::vector<std::string> out;
  for (auto k : candidates)
    if (c.find(k)) out.push_back(k);
  return out;
}

TEST(DecodeCacheBudget, TotalUpToTheBudgetEvictsNothingOneSampleMoreDoes) {
  DecodeCache c(16u * 1024 * 1024);
  c.insert("a", clip(2 * 1024 * 1024), false);
  c.insert("b", clip(2 * 1024 * 1024), false);  // exactly 16 MiB
  EXPECT_EQ(c.current_bytes(), 16u * 1024 * 1024);
  EXPECT_EQ(held_keys(c, {"a", "b"}), (std::vector<std::string>{"a", "b"}));
  // Four bytes over the budget are enough to push out the oldest clip, 8 MiB in size, which leaves
  // 8 MiB and 4 bytes.
  c.insert("c", clip(1), false);
  EXPECT_EQ(held_keys(c, {"a", "b", "c"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(c.current_bytes(), 8u * 1024 * 1024 + 4);
}

// A scripted run with its expected end state. Sizes in the steps are in samples, while budget and
// bytes are in bytes, four to a sample.
struct EvictCase {
  const char* name;
  std::uint64_t budget;
  // Steps: "+k:n" inserts n samples under k, "P+k:n" inserts pinned, "?k" looks k up.
  std::vector<std::string> steps;
  std::vector<std::string> held;
  std::uint64_t bytes;
};

class DecodeCacheEviction : public ::testing::TestWithParam<EvictCase> {};

TEST_P(DecodeCacheEviction, EndsHoldingTheExpectedEntries) {
  const EvictCase& tc = GetParam();
  DecodeCache c(tc.budget);
  std::vector<std::string> all;
  for (const auto& s : tc.steps) {
    if (s[0] == '?') {
      (void)c.lookup(s.substr(1));
      continue;
    }
    const bool pinned = s[0] == 'P';
    // Skips "P+" or "+", so "P+p:20" becomes key "p" with 20 samples, or 80 bytes, pinned.
    const std::string body = s.substr(pinned ? 2 : 1);
    const auto colon = body.find(':');
    const std::string key = body.substr(0, colon);
    c.insert(key, clip(std::stoul(body.substr(colon + 1))), pinned);
    all.push_back(key);
  }
  std::vector<std::string> held;
  // A key inserted twice is in the list twice and must be reported once; held keys come out in
  // order of first insertion.
  for (const auto& k : all)
    if (c.find(k) && std::find(held.begin(), held.end(), k) == held.end()) held.push_back(k);
  EXPECT_EQ(held, tc.held);
  EXPECT_EQ(c.current_bytes(), tc.bytes);
  // The budget is exceeded only by pinned entries.
  std::uint64_t unpinned = 0;
  for (const auto& k : held)
    if (!c.find(k)->pinned) unpinned += c.find(k)->bytes;
  if (c.current_bytes() > tc.budget) {
    EXPECT_EQ(unpinned, 0u) << "over budget with unpinned entries held";
  }
}

// In the case with a hit, the budget is 80 and a and b fill it. Looking a up adds a second place
// for it at the back of the queue but leaves the first, so adding 4 bytes still evicts a and 44
// remain. In the case with several evictions, 60 bytes plus 80 make 140; dropping a and b brings
// the total to exactly 100, which is allowed. The large clip goes too once everything before it is
// gone, because a new clip has no protection of its own.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeCacheEviction,
    ::testing::Values(
        EvictCase{"big_clip_evicts_everything_then_itself", 100, {"+a:10", "+b:10", "+big:100"}, {}, 0},
        EvictCase{"pinned_stays_others_go", 100, {"P+p:20", "+a:10", "+b:10", "+c:10"}, {"p"}, 80},
        EvictCase{"pinned_is_passed_over_for_the_next_oldest", 100, {"P+p:20", "+a:5", "+b:5"}, {"p", "b"}, 100},
        EvictCase{"pinned_alone_over_budget_stays", 100, {"+a:5", "P+p:40"}, {"p"}, 160},
        EvictCase{"budget_zero_evicts_every_unpinned_clip", 0, {"+a:1", "P+p:1", "+b:1"}, {"p"}, 4},
        EvictCase{"oldest_occurrence_goes_first_after_a_hit", 80, {"+a:10", "+b:10", "?a", "+c:1"}, {"b", "c"}, 44},
        EvictCase{"one_insert_may_evict_several", 100, {"+a:5", "+b:5", "+c:5", "+d:20"}, {"c", "d"}, 100},
        EvictCase{"reinsert_replaces_and_counts_the_difference", 1000, {"+a:10", "+b:10", "+a:30"}, {"a", "b"}, 160},
        EvictCase{"empty_clip_costs_nothing", 0, {"+a:0"}, {"a"}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeCacheEviction, StaleOccurrenceOfAnEvictedKeyIsDroppedWhenMet) {
  DecodeCache c(80);
  c.insert("a", clip(10), false);
  c.insert("b", clip(10), false);
  (void)c.lookup("a");            // order: a b a
  c.insert("c", clip(1), false);  // evicts a (front); order: b a c
  ASSERT_FALSE(c.find("a"));
  c.insert("d", clip(10), false);  // over again: evicts b; the stale a is dropped by the next pass
  EXPECT_FALSE(c.find("b"));
  EXPECT_TRUE(c.find("c"));
  EXPECT_TRUE(c.find("d"));
  // The cache holds 44 bytes and gains 60, making 104. Removing c leaves 100, still above 80, so d
  // goes as well and 60 remain. The leftover place of a must neither stop the pass nor be charged
  // again.
  c.insert("e", clip(15), false);  // passes over stale a, removes c then d
  EXPECT_EQ(std::count(c.order().begin(), c.order().end(), std::string("a")), 0);
}

TEST(DecodeCachePinning, PinAndUnpinChangeOnlyTheFlag) {
  DecodeCache c(100);
  c.insert("a", clip(20), false);
  EXPECT_TRUE(c.pin("a"));
  EXPECT_FALSE(c.pin("missing"));
  // The new clip is the only one that may go, so it is evicted by its own insert.
  c.insert("b", clip(10), false);  // 120 bytes: b goes, a is pinned
  EXPECT_TRUE(c.find("a"));
  EXPECT_FALSE(c.find("b"));
  EXPECT_TRUE(c.unpin("a"));
  EXPECT_EQ(c.current_bytes(), 80u);  // unpinning starts no eviction
  EXPECT_TRUE(c.find("a"));
  // Again 120 bytes against 100. For a to be chosen now, its place in the queue must have survived
  // being passed over while pinned.
  c.insert("c", clip(10), false);  // now a can go
  EXPECT_FALSE(c.find("a"));
  EXPECT_FALSE(c.unpin("a"));
}

TEST(DecodeCacheCounters, HitsAndMissesAndClearKeepsThem) {
  DecodeCache c(1000);
  EXPECT_FALSE(c.lookup("x"));
  c.insert("x", clip(4), true);
  EXPECT_TRUE(c.lookup("x"));
  EXPECT_TRUE(c.lookup("x"));
  EXPECT_FALSE(c.lookup("X"));  // keys are compared byte for byte
  // The misses are the lookup before the insert and the one for "X".
  auto s = c.status();
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.entries, 1u);
  // The entry was inserted pinned, so clearing removes pinned clips as well.
  c.clear();
  s = c.status();
  EXPECT_EQ(s.current_bytes, 0u);
  EXPECT_EQ(s.entries, 0u);
  EXPECT_EQ(s.hits, 2u);
  EXPECT_EQ(s.misses, 2u);
  EXPECT_EQ(s.max_bytes, 1000u);
  EXPECT_TRUE(c.order().empty());
}

TEST(DecodeCacheSharing, InsertCopiesOnceAndHitsShareThatBuffer) {
  DecodeCache c(1000);
  DecodedAudio a = clip(4, 0.5f);
  a.metadata = VwavMetadata{};
  a.metadata->bpm = 120.0f;
  c.insert("k", a, false);
  a.samples[0] = 0.9f;  // the caller's copy changes; the cache's does not
  SharedAudio hit = c.lookup("k");
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->samples[0], 0.5f);
  ASSERT_TRUE(hit->metadata);
  EXPECT_EQ(hit->metadata->bpm, 120.0f);
  // Comparing addresses shows that hits share one buffer instead of each receiving a copy.
  EXPECT_EQ(c.lookup("k").get(), hit.get());
  EXPECT_EQ(c.status().entries_with_metadata, 1u);
  // Evicted while held: the holder keeps its clip, the cache its budget,
  // and a lookup finds the same buffer until the last holder lets go.
  c.insert("big", clip(250), false);
  EXPECT_EQ(c.find("k"), nullptr);
  EXPECT_EQ(c.status().current_bytes, 1000u);
  EXPECT_EQ(hit->samples.size(), 4u);
  EXPECT_EQ(hit->samples[3], 0.5f);
  EXPECT_EQ(c.lookup("k").get(), hit.get());
  // This was the last owner, so the buffer is freed and the next lookup must count as a miss.
  hit.reset();
  const auto misses = c.status().misses;
  EXPECT_FALSE(c.lookup("k"));
  EXPECT_EQ(c.status().misses, misses + 1);
}

struct LevelCase {
  const char* name;
  std::vector<float> in;
  std::vector<float> out;
};

class DecodeCacheLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(DecodeCacheLevel, InsertAppliesTheRuleAndHitsKeepTheResult) {
  const auto& tc = GetParam();
  DecodeCache c(1 << 20);
  DecodedAudio a;
  a.samples = tc.in;
  c.insert("k", a, false);
  // The second round checks that a hit returns the stored result unchanged.
  for (int round = 0; round < 2; ++round) {
    auto hit = c.lookup("k");
    ASSERT_TRUE(hit);
    ASSERT_EQ(hit->samples.size(), tc.out.size());
    for (std::size_t i = 0; i < tc.out.size(); ++i) {
      // NaN compares unequal to itself, so it needs its own check.
      if (std::isnan(tc.out[i]))
        EXPECT_TRUE(std::isnan(hit->samples[i]));
      else
        EXPECT_EQ(hit->samples[i], tc.out[i]) << "round " << round << " sample " << i;
    }
  }
  // The held entry keeps the rescaled samples.
  const auto* e = c.find("k");
  for (std::size_t i = 0; i < tc.out.size(); ++i)
    if (!std::isnan(tc.out[i])) {
      EXPECT_EQ(e->clip->samples[i], tc.out[i]);
    }
}

const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scaling starts only above a peak of 1.5 and divides by 32768: 20000 becomes 0.6103515625. Larger
// values are first limited to -32768 and 32767, so 40000 ends just under 1. A NaN takes no part in
// finding the peak, yet a neighbour of 3.0 still triggers scaling.
INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeCacheLevel,
    ::testing::Values(
        LevelCase{"integer_values_are_scaled", {20000.0f, -16384.0f}, {0.6103515625f, -0.5f}},
        LevelCase{"peak_of_exactly_1_5_is_kept", {1.5f, -0.25f}, {1.5f, -0.25f}},
        LevelCase{"beyond_16_bits_clamps_to_the_16_bit_range", {40000.0f, -40000.0f}, {32767.0f / 32768.0f, -1.0f}},
        LevelCase{"nan_is_ignored_and_kept", {kNaN, 3.0f}, {kNaN, 3.0f / 32768.0f}},
        LevelCase{"nan_alone_changes_nothing", {kNaN, 0.5f}, {kNaN, 0.5f}}, LevelCase{"empty_clip", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeCacheLevel, FunctionReportsWhetherItScaled) {
  // The peak is taken by magnitude, so -1.5 sits exactly on the limit and stays.
  std::vector<float> quiet = {0.1f, -1.5f};
  EXPECT_FALSE(level_check_in_place(quiet));
  EXPECT_EQ(quiet[1], -1.5f);
  std::vector<float> loud = {1.6f};
  EXPECT_TRUE(level_check_in_place(loud));
  EXPECT_FLOAT_EQ(loud[0], 1.6f / 32768.0f);
}

TEST(DecodeCacheQueue, HitsOnABusyCacheUnderBudgetKeepTheQueueBounded) {
  DecodeCache c(1 << 20);
  for (int i = 0; i < 10; ++i) c.insert("k" + std::to_string(i), clip(4), false);
  for (int round = 0; round < 100000; ++round) (void)c.lookup("k" + std::to_string(round % 10));
  // Each hit adds a place to the queue; without compaction 100000 hits would leave over 100000
  // places for ten clips.
  EXPECT_LE(c.order().size(), 2 * c.size() + DecodeCache::kOrderSlack + 1);
  EXPECT_EQ(c.size(), 10u);
}

TEST(DecodeCacheQueue, CompactionKeepsEvictionByOldestOccurrence) {
  // a is inserted first and hit most; after compaction it must still be the
  // first to go.
  DecodeCache c(3 * 40);
  c.insert("a", clip(10), false);
  c.insert("b", clip(10), false);
  c.insert("c", clip(10), false);
  for (int i = 0; i < 5000; ++i) (void)c.lookup(i % 2 ? "a" : "b");
  // The budget holds three clips of 40 bytes, so this one forces an eviction. If compaction kept
  // each key's newest place instead of its oldest, c, which was never hit, would go first.
  c.insert("d", clip(10), false);
  EXPECT_FALSE(c.find("a"));
  EXPECT_TRUE(c.find("b"));
  EXPECT_TRUE(c.find("c"));
  EXPECT_TRUE(c.find("d"));
}

}  // namespace
}  // namespace velmora
