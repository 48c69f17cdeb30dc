/*
 * Tests a counted limit on tracks: a take gets all the places it asks for or none, and they go
 * back when the last holder lets go. One test follows that cycle in a single thread, the other
 * races eight threads for six places.
 */
#include "engine/tracks/track_places.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

TEST(TrackPlaces, TakesUpToTheLimitRefusesWholeAndGivesBackWithTheLastHolder) {
  TrackPlaces places(5);
  auto three = places.take(3);
  ASSERT_TRUE(three);
  EXPECT_EQ(places.used(), 3u);
  auto past = places.take(3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error(), "Error: too many tracks (6; limit 5)");
  EXPECT_EQ(places.used(), 3u);  // a refusal takes nothing
  // Split off one by one, each shared by its holders.
  SharedTrackPlace one = three->split_one();
  ASSERT_TRUE(one);
  EXPECT_EQ(three->count(), 2u);
  SharedTrackPlace copy = one;
  { TrackPlace rest = std::move(three.value()); }
  // The scope's end gave back the two places still in the moved-out value, so 3 - 2 = 1.
  EXPECT_EQ(places.used(), 1u);
  one.reset();
  EXPECT_EQ(places.used(), 1u);  // still held
  copy.reset();
  EXPECT_EQ(places.used(), 0u);
  TrackPlace empty;
  EXPECT_FALSE(empty.split_one());
  EXPECT_FALSE(places.take(~std::uint64_t{0}));  // no wrap-around
}

TEST(TrackPlaces, ParallelTakesCannotAllPassOneCheck) {
  TrackPlaces places(6);
  std::atomic<int> granted{0};
  std::vector<TrackPlace> held(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < held.size(); ++i)
    threads.emplace_back([&, i] {
      for (int round = 0; round < 1000 && !held[i].count(); ++round) {
        auto r = places.take(2);
        if (r) {
          held[i] = std::move(r.value());
          ++granted;
        }
      }
    });
  for (auto& t : threads) t.join();
  // Six places taken in twos allow 6 / 2 = 3 grants; held keeps them, so nothing returns for the
  // other threads.
  EXPECT_EQ(granted.load(), 3);
  EXPECT_EQ(places.used(), 6u);
}

}  // namespace
}  // namespace velmora
