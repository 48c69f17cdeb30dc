// The input ring and the live monitor's source.
#include "engine/capture/input_ring.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/audio/audio_fake_backend.hpp"

namespace velmora {
namespace {

TEST(InputRing, KeepsTheNewestCapacityAndThenPlaysSilence) {
  auto ring = std::make_shared<InputRing>(4, 1);
  for (float x : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) ring->push(x);
  InputMonitorSource monitor(ring, 48000, 0);
  std::vector<float> out(8, -1.0f);
  EXPECT_EQ(monitor.render(out.data(), out.size()), out.size());  // never ends
  EXPECT_EQ(out, (std::vector<float>{2, 3, 4, 5, 0, 0, 0, 0}));
  std::fill(out.begin(), out.end(), -1.0f);
  monitor.render(out.data(), out.size());
  EXPECT_EQ(out, std::vector<float>(8, 0.0f));
  EXPECT_FALSE(monitor.finished());
}

TEST(InputRing, CapacityIsOneSecondAndAtLeast1024) {
  struct Case {
    std::uint32_t rate;
    std::uint16_t ch;
    std::size_t capacity;
  };
  const Case cases[] = {{44100, 2, 88200}, {500, 1, 1024}, {48000, 2, 96000}, {8000, 0, 1024}};
  for (const Case& c : cases) {
    EXPECT_EQ(input_ring_capacity(c.rate, c.ch), c.capacity) << c.rate;
    EXPECT_EQ(InputRing(input_ring_capacity(c.rate, c.ch), std::max<unsigned>(c.ch, 1)).capacity(), c.capacity);
  }
}

TEST(InputRing, DropsWholeFramesOnly) {
  // Left is +n and right -n for frame n; whatever the reader skips, every
  // frame it gets is a pair.
  InputRing ring(6, 2);
  for (int n = 1; n <= 10; ++n) {
    ring.push(static_cast<float>(n));
    ring.push(static_cast<float>(-n));
  }
  std::vector<float> out(20);
  const std::size_t got = ring.pop_frames(out.data(), 10);
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 6), (std::vector<float>{8, -8, 9, -9, 10, -10}));
  // A half-pushed frame stays invisible.
  ring.push(11.0f);
  EXPECT_EQ(ring.available_frames(), 0u);
  ring.push(-11.0f);
  EXPECT_EQ(ring.pop_frames(out.data(), 10), 1u);
  EXPECT_EQ(out[0], 11.0f);
  EXPECT_EQ(out[1], -11.0f);
}

TEST(InputRing, ConcurrentProducerAndConsumerKeepFramesInOrder) {
  InputRing ring(1024, 2);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    for (int n = 1; n <= 200000; ++n) {
      ring.push(static_cast<float>(n));
      ring.push(static_cast<float>(-n));
    }
    done = true;
  });
  // The unpaced producer laps the reader often: frames it overwrote while
  // they were read come out as silence, every other frame whole and in order.
  std::vector<float> out(2 * 256);
  float last = 0;
  std::size_t frames = 0, bad = 0, heard = 0;
  while (!done || ring.available_frames() > 0) {
    const std::size_t n = ring.pop_frames(out.data(), 256);
    for (std::size_t i = 0; i < n; ++i) {
      const float l = out[2 * i], r = out[2 * i + 1];
      if (l == 0 && r == 0) continue;
      if (l != -r || l <= last) ++bad;  // a split frame, or one going back
      last = l;
      ++heard;
    }
    frames += n;
  }
  producer.join();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(last, 200000.0f);
  EXPECT_GT(heard, 0u);
  EXPECT_GT(frames, 0u);
}

TEST(InputMonitor, WaitsForItsPrimeThenPlays) {
  auto ring = std::make_shared<InputRing>(1024, 1);
  InputMonitorSource monitor(ring, 48000, 4);
  for (float x : {1.0f, 2.0f, 3.0f}) ring->push(x);
  std::vector<float> out(2, -1.0f);
  monitor.render(out.data(), 2);
  EXPECT_EQ(out, (std::vector<float>{0, 0}));  // three frames wait for a fourth
  ring->push(4.0f);
  monitor.render(out.data(), 2);
  EXPECT_EQ(out, (std::vector<float>{1, 2}));
  EXPECT_EQ(monitor_prime_frames(48000, std::nullopt, *ring), 512u);  // half the ring at most
  InputRing big(96000, 2);
  EXPECT_EQ(monitor_prime_frames(48000, std::nullopt, big), 2400u);
  EXPECT_EQ(monitor_prime_frames(48000, 2048, big), 4096u);
}

TEST(InputMonitor, PlaysTheRingThroughASinkOnTheOutput) {
  auto backend = std::make_shared<audio::testing::FakeBackend>();
  auto opened = open_default_output(*backend, nullptr);
  ASSERT_TRUE(opened);
  OutputCells output(std::move(opened.value()), backend);
  auto ring = std::make_shared<InputRing>(96000, 2);
  auto sink = start_input_monitor(ring, output, 48000, 0);
  ASSERT_TRUE(sink);
  EXPECT_EQ(sink->volume(), 1.0f);
  // A steady value reaches the device.
  for (int i = 0; i < 20000; ++i) {
    ring->push(0.25f);
    ring->push(-0.25f);
  }
  auto probe = backend->probe(0);
  ASSERT_TRUE(probe);
  for (int i = 0; i < 200 && probe->last_left.load() != 0.25f; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FLOAT_EQ(probe->last_left.load(), 0.25f);
  EXPECT_FLOAT_EQ(probe->last_right.load(), -0.25f);
  EXPECT_FALSE(start_input_monitor(nullptr, output, 48000, 0));
  sink->stop();
}

}  // namespace
}  // namespace velmora
