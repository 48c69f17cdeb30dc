/*
 * Exercises the shared cells that let one thread replace a value while others read it: SeqLock
 * hands out copies, Snapshot hands out read guards over a heap object. The concurrent tests write
 * records whose elements are all equal, so a reader that finds two different elements has caught a
 * mix of two writes. The later tests keep effect chains and occlusion zone lists in a Snapshot,
 * where publishing an empty list leaves the cell with no value.
 */
#include "base/cells.hpp"

#include <array>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/occlusion.hpp"

namespace velmora {
namespace {

// Seven floats take 28 bytes, too wide for a single ordinary load, so a copy made during a store
// could mix two records.
struct Wide {
  std::array<float, 7> v{};
};

TEST(SeqLock, ReadersNeverSeeAHalfWrittenRecord) {
  SeqLock<Wide> cell;
  std::atomic<bool> stop{false};
  std::atomic<long> torn{0};
  std::thread writer([&] {
    for (int i = 1; !stop.load(); ++i) {
      Wide w;
      w.v.fill(static_cast<float>(i));
      cell.store(w);
    }
  });
  std::thread reader([&] {
    for (int n = 0; n < 200000; ++n) {
      const Wide w = cell.load();
      for (float x : w.v)
        if (x != w.v[0]) ++torn;
    }
  });
  // The reader must be joined first: its loop has a fixed count, while the writer runs until stop
  // is set.
  reader.join();
  stop = true;
  writer.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(SeqLock, UpdateReadsAndWritesAsOneStep) {
  auto cell = make_seq<int>(0);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // Four threads with 10000 increments each reach 40000 only if no update is lost; a separate
      // load and store could drop some.
      for (int i = 0; i < 10000; ++i) cell->update([](int& v) { ++v; });
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(cell->load(), 40000);
}

// Counts live instances so a test can see when the old value is freed.
struct Counted {
  static inline std::atomic<int> live{0};
  int value;
  explicit Counted(int v) : value(v) { ++live; }
  ~Counted() { --live; }
};

TEST(Snapshot, PublishFreesTheOldValueOnlyAfterReadersLetGo) {
  Snapshot<Counted> cell(std::make_unique<Counted>(1));
  EXPECT_EQ(Counted::live.load(), 1);
  std::atomic<bool> published{false};
  std::thread writer;
  {
    // The guard lives in its own scope because publish waits for it; joining the writer inside
    // this scope would deadlock.
    auto g = cell.read();
    ASSERT_TRUE(g);
    writer = std::thread([&] {
      cell.publish(std::make_unique<Counted>(2));
      published = true;
    });
    // The writer waits while this reader holds the old value.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(published.load());
    EXPECT_EQ(g->value, 1);
    // Two are alive because the new value is built before publish is entered, while the guard
    // still holds the old one.
    EXPECT_EQ(Counted::live.load(), 2);
  }
  writer.join();
  EXPECT_TRUE(published.load());
  EXPECT_EQ(Counted::live.load(), 1);
  EXPECT_EQ(cell.read()->value, 2);
  cell.clear();
  EXPECT_FALSE(cell.present());
  EXPECT_FALSE(cell.read());
  EXPECT_EQ(Counted::live.load(), 0);
}

TEST(Snapshot, ConcurrentReadersAndWriterSeeWholeValues) {
  auto cell = make_snapshot<std::array<int, 16>>(std::make_unique<std::array<int, 16>>());
  std::atomic<bool> stop{false};
  std::atomic<long> bad{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto g = cell->read();
      if (!g) continue;
      for (int x : *g)
        if (x != (*g)[0]) ++bad;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto v = std::make_unique<std::array<int, 16>>();
    v->fill(i);
    cell->publish(std::move(v));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

class Gain final : public BusEffect {
 public:
  explicit Gain(float g) : g_(g) {}
  void process_block(float* lr, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) frame(lr[2 * i], lr[2 * i + 1]);
  }
  void frame(float& l, float& r) {
    l *= g_;
    r *= g_;
    ++frames;
  }
  // Passes on the setting g_ alone, so the new instance starts with frames at 0.
  std::unique_ptr<BusEffect> fresh_instance() const override { return std::make_unique<Gain>(g_); }
  float g_;
  int frames = 0;
};

TEST(EffectChains, EmptyChainReadsAsNoneAndFreshChainCopiesSettings) {
  auto cell = make_snapshot<EffectChain>();
  publish_chain(*cell, {});
  EXPECT_FALSE(cell->present());
  EffectChain c;
  c.push_back(std::make_unique<Gain>(0.5f));
  c.push_back(std::make_unique<Gain>(2.0f));
  publish_chain(*cell, std::move(c));
  ASSERT_TRUE(cell->present());
  auto g = cell->read();
  // Two stereo frames of 1 through the first gain become 0.5 and count as 2 frames; the second
  // effect has not run.
  float lr[4] = {1, 1, 1, 1};
  (*g)[0]->process_block(lr, 2);
  EXPECT_EQ(lr[0], 0.5f);
  EXPECT_EQ((*g)[0]->as<Gain>()->frames, 2);
  EXPECT_EQ((*g)[1]->as<Gain>()->frames, 0);
  EffectChain fresh = fresh_chain(*g);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_EQ(fresh[0]->as<Gain>()->frames, 0);
  EXPECT_EQ(fresh[1]->as<Gain>()->g_, 2.0f);
  EXPECT_NE(fresh[0].get(), (*g)[0].get());
}

TEST(OcclusionZones, ContainsIncludesFacesAndPublishEmptyIsNone) {
  OcclusionZone z{"box", {0, 0, 0}, {1, 2, 3}, 0.5f, 0.1f};
  EXPECT_TRUE(z.contains({0, 0, 0}));
  EXPECT_TRUE(z.contains({1, 2, 3}));
  EXPECT_FALSE(z.contains({1.001f, 1, 1}));
  EXPECT_FALSE(z.contains({0.5f, -0.1f, 1}));
  Snapshot<OcclusionZoneList> cell;
  publish_occlusion_zones(cell, {z});
  EXPECT_TRUE(cell.present());
  publish_occlusion_zones(cell, {});
  EXPECT_FALSE(cell.present());
}

}  // namespace
}  // namespace velmora
