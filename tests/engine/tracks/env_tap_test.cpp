// The one-time tap armed by the environment. Its own program: the
// environment is the process's.
#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/tracks/playback_tap.hpp"
#include "engine/tracks/sources.hpp"

namespace velmora {
namespace {

TEST(EnvironmentTap, FirstSourceTakesItAndLaterOnesDoNot) {
  ::setenv("VELMORA_TAP_PLAYBACK", "/tmp/velmora_env_tap_never_written.wav", 1);
  ::setenv("VELMORA_TAP_FRAMES", "+500", 1);
  PlaybackTapState taps;
  auto clip = std::make_shared<const std::vector<float>>(std::vector<float>(20, 0.0f));
  {
    TrackSource first = TrackSource(clip, 2, 8000, nullptr, 0, std::nullopt, nullptr, taps.for_new_source());
    ASSERT_TRUE(first.tap());
    EXPECT_EQ(first.tap()->path, "/tmp/velmora_env_tap_never_written.wav");
    EXPECT_EQ(first.tap()->frames, 500u);
  }
  auto second = build_track_source(clip, 2, 8000, nullptr, 0, std::nullopt, nullptr, taps);
  EXPECT_FALSE(second->tap());
  // The command's setting still applies to every source while it is set,
  // clamped to 1..1,000,000 frames.
  taps.set(PlaybackTapSetting{"/tmp/x.wav", 0});
  auto third = build_track_source(clip, 2, 8000, nullptr, 0, std::nullopt, nullptr, taps);
  ASSERT_TRUE(third->tap());
  EXPECT_EQ(third->tap()->frames, 1u);
  taps.set(PlaybackTapSetting{"/tmp/x.wav", 4000000});
  auto fourth = build_track_source(clip, 2, 8000, nullptr, 0, std::nullopt, nullptr, taps);
  EXPECT_EQ(fourth->tap()->frames, kTapMaxFrames);
  taps.set(std::nullopt);
  ::unsetenv("VELMORA_TAP_PLAYBACK");
}

}  // namespace
}  // namespace velmora
