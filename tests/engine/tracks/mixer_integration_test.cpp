// A track's source and voice played by the playback layer's mixer, offline.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/app/engine.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_map.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {
namespace {

TEST(TrackThroughMixer, ShapedFramesReachTheMixAndTheCellsFollow) {
  Engine engine(1, std::chrono::seconds(5), 1 << 20);
  audio::Mixer mixer(48000);
  Track t;
  std::vector<float> clip(2 * 2000);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = (i % 2 ? -0.25f : 0.5f);
  t.samples = std::make_shared<const std::vector<float>>(clip);
  t.sample_rate = 48000;
  t.effective_gain->store(0.5f);
  t.sink = mixer.add_sink();
  t.sink->append(
      build_track_source(t.samples, 2, 48000, track_voice(t, engine), 0, std::nullopt, t.cursor, engine.playback_tap));

  std::vector<float> out(2 * 1024);
  mixer.render(out.data(), 1024);
  // Gain 0.5 on every frame, then the 48-frame de-click.
  for (std::size_t k = 0; k < 1024; ++k) {
    const float g = k < 48 ? static_cast<float>(k) / 48.0f : 1.0f;
    ASSERT_FLOAT_EQ(out[2 * k], 0.25f * g) << k;
    ASSERT_FLOAT_EQ(out[2 * k + 1], -0.125f * g) << k;
  }
  // The mixer's interpolator reads one frame ahead of what it has played.
  EXPECT_EQ(t.cursor->load(), 2050u);
  EXPECT_FLOAT_EQ(t.peak->load(), 0.25f);

  // A change of a cell is heard from the next block the source renders on
  // (after the one frame the mixer already holds).
  t.pan->store(-1.0f);
  mixer.render(out.data(), 256);
  EXPECT_FLOAT_EQ(out[1], -0.125f);  // the held frame, shaped before the change
  EXPECT_NEAR(out[2], 0.25f, 1e-6);  // cos(0) on the left
  EXPECT_NEAR(out[3], 0.0f, 1e-6);   // sin(0) on the right

  // The rest of the clip, then the source ends and the sink drains.
  mixer.render(out.data(), 1024);
  EXPECT_EQ(t.cursor->load(), 4000u);
  for (int i = 0; i < 100 && !t.sink->empty(); ++i) {
    mixer.render(out.data(), 256);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(t.sink->empty());
}

}  // namespace
}  // namespace velmora
