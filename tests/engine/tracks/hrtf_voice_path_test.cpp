// The binaural step of the voice processor with the real renderer: fallback
// until the renderer is ready, then the rendered frames 255 frames late; a
// missing sphere file reported once, with the mono fallback for good.
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tracks/hrtf_state.hpp"
#include "engine/tracks/voice.hpp"
#include "hrtf_test_spheres.hpp"

namespace velmora {
namespace {

using namespace hrtf_test;
const Instant kStart = Instant(std::chrono::seconds(2000));

class VoiceHrtf : public ::testing::Test {
 protected:
  void TearDown() override { set_hrtf_sphere_path("assets/hrtf/IRC_1002_C.bin"); }

  // A binaural voice one unit to the listener's right (with the initial
  // listener, positive x is to the left): no distance gain, no low-pass.
  static VoiceHandles right_of_listener(float distance = 1.0f) {
    auto h = standalone_voice_handles();
    h.spatial_mode->store(1);
    h.position->store(Vec3{-distance, 0, 0});
    return h;
  }
  TempDir dir_;
};

TEST_F(VoiceHrtf, FallbackUntilReadyThenTheRenderedFrames255Late) {
  set_hrtf_sphere_path(write_octahedron((dir_ / "o.bin").string(), 48000));
  VoiceProcessor v(right_of_listener());
  // The first binaural frame asks for the renderer and plays the fallback:
  // the mono mix panned hard right by the azimuth.
  float l = 0.4f, r = 0.2f;
  voice_process_frame(v, l, r, kStart);
  EXPECT_NEAR(l, 0.0f, 1e-6f);
  EXPECT_NEAR(r, 0.3f, 1e-6f);
  v.hrtf_slot().wait_prepared();
  ASSERT_NE(v.hrtf_slot().state(), nullptr);
  EXPECT_FALSE(v.hrtf_failed());
  // One block of silence settles the move from the initial direction; then a
  // click: right ear tap 1.0 at 2 samples, left 0.25 at 12, both 255 late.
  std::vector<float> lr(2 * 3 * F, 0.0f);
  lr[2 * F] = lr[2 * F + 1] = 1.0f;
  voice_process_block(v, lr.data(), 3 * F, kStart);
  for (std::size_t i = 0; i < 3 * F; ++i) {
    const float want_r = i == F + 255 + 2 ? 1.0f : 0.0f;
    const float want_l = i == F + 255 + 12 ? 0.25f : 0.0f;
    ASSERT_NEAR(lr[2 * i], want_l, 1e-5f) << i;
    ASSERT_NEAR(lr[2 * i + 1], want_r, 1e-5f) << i;
  }
}

TEST_F(VoiceHrtf, PreparedAtStartTheFirst255FramesAreSilent) {
  set_hrtf_sphere_path(write_octahedron((dir_ / "o.bin").string(), 48000));
  VoiceProcessor v(right_of_listener());
  ASSERT_TRUE(voice_prepare_binaural(v).ok());
  std::vector<float> lr(2 * 2 * F, 0.5f);
  voice_process_block(v, lr.data(), 2 * F, kStart);
  for (std::size_t i = 0; i < F - 1; ++i) {
    ASSERT_EQ(lr[2 * i], 0.0f) << i;
    ASSERT_EQ(lr[2 * i + 1], 0.0f) << i;
  }
  // Then the steady input comes through both ears.
  EXPECT_GT(lr[2 * (2 * F - 1) + 1], 0.4f);
  EXPECT_GT(lr[2 * (2 * F - 1)], 0.1f);
}

TEST_F(VoiceHrtf, FramesAndBlocksRenderAlike) {
  set_hrtf_sphere_path(write_octahedron((dir_ / "o.bin").string(), 48000));
  VoiceProcessor a(right_of_listener(2.0f)), b(right_of_listener(2.0f));
  ASSERT_TRUE(voice_prepare_binaural(a).ok());
  ASSERT_TRUE(voice_prepare_binaural(b).ok());
  std::vector<float> fa(2 * 3 * F), fb;
  for (std::size_t i = 0; i < fa.size(); ++i) fa[i] = static_cast<float>((i * 7919) % 101) / 101.0f - 0.5f;
  fb = fa;
  for (std::size_t i = 0; i < 3 * F; ++i)
    voice_process_frame(a, fa[2 * i], fa[2 * i + 1], frame_instant(kStart, i, 48000));
  voice_process_block(b, fb.data(), 3 * F, kStart);
  for (std::size_t i = 0; i < fa.size(); ++i) ASSERT_NEAR(fa[i], fb[i], 1e-6f) << i;
}

TEST_F(VoiceHrtf, MissingFileReportsOnceAndPlaysTheMonoFallbackWithDistanceGain) {
  const std::string path = (dir_ / "absent.bin").string();
  set_hrtf_sphere_path(path);
  VoiceProcessor v(right_of_listener(3.0f));
  // The plain voice at the same place gives the fallback's level: the
  // same pan law, distance gain and low-pass, for a frame with equal sides.
  auto ph = right_of_listener(3.0f);
  ph.spatial_mode->store(0);
  VoiceProcessor plain(ph);
  ::testing::internal::CaptureStderr();
  std::vector<float> a(2 * 2 * F, 0.5f), b(2 * 2 * F, 0.5f);
  voice_process_block(v, a.data(), 2 * F, kStart);
  v.hrtf_slot().wait_prepared();
  // More binaural frames try nothing again.
  std::vector<float> more(2 * F, 0.5f);
  voice_process_block(v, more.data(), F, kStart);
  v.hrtf_slot().wait_prepared();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "AError: failed to init HRTF renderer for sample rate 48000: Failed to load HRTF sphere from '" +
                     path + "': No such file or directory (os error 2)\n");
  EXPECT_TRUE(v.hrtf_failed());
  voice_process_block(plain, b.data(), 2 * F, kStart);
  for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], 1e-6f) << i;
  // Hard right, with the distance gain 1/2.2 (the low-pass has settled).
  EXPECT_NEAR(a[0], 0.0f, 1e-6f);
  EXPECT_GT(a[2 * (2 * F - 1) + 1], 0.5f / 2.2f * 0.99f);
  EXPECT_LT(a[2 * (2 * F - 1) + 1], 0.5f / 2.2f * 1.01f);
}

}  // namespace
}  // namespace velmora
