// A voice's binaural state (latency, hand-over of direction and gain) and
// the preparation of its renderer through the process-wide sphere cache.
#include "engine/tracks/hrtf_voice.hpp"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/tracks/hrtf_state.hpp"
#include "hrtf_test_spheres.hpp"

namespace velmora {
namespace {

using namespace hrtf_test;

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

class HrtfVoiceLatency : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(HrtfVoiceLatency, FirstFramesSilentThenEachFrameIsTheRenderOf255Earlier) {
  const std::uint32_t rate = GetParam();
  auto bank = bank_of(octahedron(48000), rate);
  HrtfVoiceState voice(bank);
  HrtfRenderer ref(bank);  // the same blocks rendered directly
  const auto in = noise(6 * F, 3);
  std::vector<float> got(2 * in.size());
  for (std::size_t i = 0; i < in.size(); ++i) voice.process_frame(in[i], kFromRight, 0.8f, got[2 * i], got[2 * i + 1]);
  for (std::size_t i = 0; i < F - 1; ++i) {
    ASSERT_EQ(got[2 * i], 0.0f) << i;
    ASSERT_EQ(got[2 * i + 1], 0.0f) << i;
  }
  // The first block moves from the initial (0, 0, 1) and gain 1 to the
  // frames' values; later blocks hold still.
  std::vector<float> want(2 * in.size());
  ref.render(&in[0], &want[0], {0, 0, 1}, 1.0f, kFromRight, 0.8f);
  for (std::size_t b = F; b + F <= in.size(); b += F)
    ref.render(&in[b], &want[2 * b], kFromRight, 0.8f, kFromRight, 0.8f);
  for (std::size_t i = F - 1; i < in.size(); ++i) {
    const std::size_t src = i - (F - 1);
    ASSERT_NEAR(got[2 * i], want[2 * src], 1e-6f) << i;
    ASSERT_NEAR(got[2 * i + 1], want[2 * src + 1], 1e-6f) << i;
  }
  EXPECT_EQ(voice.sample_rate(), rate);
}

INSTANTIATE_TEST_SUITE_P(Rates, HrtfVoiceLatency, ::testing::Values(48000u, 44100u));

TEST(HrtfVoiceState, BlocksMatchFrameByFrame) {
  auto bank = bank_of(octahedron(48000), 48000);
  HrtfVoiceState a(bank), b(bank);
  const auto in = noise(5 * F + 17, 9);
  std::vector<float> fa(2 * in.size()), fb(2 * in.size());
  // Chunks of odd sizes that straddle the block edges, each with its own
  // direction and gain.
  std::size_t at = 0, n = 1;
  int step = 0;
  while (at < in.size()) {
    const std::size_t len = std::min(n, in.size() - at);
    const Vec3 dir{std::sin(0.3f * step), 0.2f, std::cos(0.3f * step)};
    const float gain = 0.5f + 0.05f * static_cast<float>(step % 7);
    for (std::size_t i = 0; i < len; ++i)
      a.process_frame(in[at + i], dir, gain, fa[2 * (at + i)], fa[2 * (at + i) + 1]);
    b.process(&in[at], len, dir, gain, &fb[2 * at]);
    at += len;
    n = n * 3 % 97 + 1;
    ++step;
  }
  EXPECT_EQ(fa, fb);
}

TEST(HrtfVoiceState, TheLatestFramesDirectionAndGainEndTheBlock) {
  // Direction and gain change within a block: only the last frame's values
  // count for it; the render moves from the previous block's to them.
  auto bank = bank_of(octahedron(48000), 48000);
  HrtfVoiceState voice(bank);
  HrtfRenderer ref(bank);
  const auto in = noise(3 * F, 4);
  std::vector<float> got(2 * in.size()), want(2 * in.size());
  const Vec3 dirs[3] = {{1, 0, 0}, {0, -1, 0}, {0.3f, 0.3f, -0.9f}};
  const float gains[3] = {0.5f, 1.0f, 0.25f};
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::size_t b = i / F;
    const bool last = i % F == F - 1;
    voice.process_frame(in[i], last ? dirs[b] : Vec3{0, 1, 0}, last ? gains[b] : 9.0f, got[2 * i], got[2 * i + 1]);
  }
  Vec3 prev{0, 0, 1};
  float prev_g = 1.0f;
  for (std::size_t b = 0; b < 3; ++b) {
    ref.render(&in[b * F], &want[2 * b * F], prev, prev_g, dirs[b], gains[b]);
    prev = normalised_hrtf_direction(dirs[b]);
    prev_g = gains[b];
  }
  for (std::size_t i = F - 1; i < in.size(); ++i) ASSERT_NEAR(got[2 * i], want[2 * (i - F + 1)], 1e-6f) << i;
}

// ---- preparation and the sphere cache -----------------------------------------

class HrtfPrepare : public ::testing::Test {
 protected:
  void TearDown() override { set_hrtf_sphere_path("assets/hrtf/IRC_1002_C.bin"); }
  std::shared_ptr<HrtfVoiceSlot> slot() { return HrtfVoiceSlot::create(log_); }

  TempDir dir_;
  VoiceErrorLog log_{make_cell<bool>(false), make_cell<std::optional<LogTarget>>()};
};

// A click from the right through a prepared slot (in the second block, once
// the first block's move from the initial direction is over): the right
// ear's peak.
float right_peak(HrtfVoiceSlot& s) {
  HrtfVoiceState* v = s.state();
  EXPECT_NE(v, nullptr);
  if (!v) return 0;
  float peak = 0, l, r;
  for (std::size_t i = 0; i < 3 * F; ++i) {
    v->process_frame(i == F ? 1.0f : 0.0f, kFromRight, 1.0f, l, r);
    peak = std::max(peak, std::fabs(r));
  }
  return peak;
}

TEST_F(HrtfPrepare, MissingFileFailsOnceWithTheFullTextAndNeverRetries) {
  const std::string path = (dir_ / "absent.bin").string();
  set_hrtf_sphere_path(path);
  auto s = slot();
  auto r = hrtf_renderer_for_rate(*s, 48000);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to init HRTF renderer for sample rate 48000: Failed to load HRTF sphere from '" + path +
                           "': No such file or directory (os error 2)");
  EXPECT_TRUE(s->failed());
  EXPECT_EQ(s->state(), nullptr);
  // The file appearing later does not help this voice.
  write_octahedron(path, 48000);
  auto again = hrtf_renderer_for_rate(*s, 48000);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "failed to init HRTF renderer: previous initialization failure");
  EXPECT_EQ(s->acquire(48000), nullptr);
  // A new voice tries the file again.
  auto fresh = slot();
  EXPECT_TRUE(hrtf_renderer_for_rate(*fresh, 48000).ok());
}

TEST_F(HrtfPrepare, RateZeroFails) {
  auto s = slot();
  auto r = hrtf_renderer_for_rate(*s, 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "failed to init HRTF renderer: invalid sample rate 0");
  EXPECT_TRUE(s->failed());
}

TEST_F(HrtfPrepare, AudioThreadAskPreparesInTheBackgroundAndReportsAFailureOnce) {
  const std::string path = (dir_ / "absent.bin").string();
  const std::string log_path = (dir_ / "error.log").string();
  log_.enabled->set(true);
  log_.path->set(log_path);
  set_hrtf_sphere_path(path);
  auto s = slot();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(s->acquire(48000), nullptr);
  s->wait_prepared();
  EXPECT_EQ(s->acquire(48000), nullptr);  // no second attempt
  s->wait_prepared();
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string text =
      "AError: failed to init HRTF renderer for sample rate 48000: Failed to load HRTF sphere from '" + path +
      "': No such file or directory (os error 2)";
  EXPECT_EQ(err, text + "\n");
  EXPECT_TRUE(s->failed());
  std::ifstream log(log_path);
  std::stringstream all;
  all << log.rdbuf();
  EXPECT_NE(all.str().find("] " + text + "\n"), std::string::npos) << all.str();
  EXPECT_EQ(all.str().find(text, all.str().find(text) + 1), std::string::npos) << "logged twice";
}

TEST_F(HrtfPrepare, AudioThreadAskGivesTheStateOnceReady) {
  set_hrtf_sphere_path(write_octahedron((dir_ / "o.bin").string(), 48000));
  auto t = slot();
  t->acquire(44100);
  t->wait_prepared();
  ASSERT_NE(t->state(), nullptr);
  EXPECT_EQ(t->state()->sample_rate(), 44100u);
  EXPECT_FALSE(t->failed());
}

TEST_F(HrtfPrepare, ThePreparedRendererIsKeptWhateverTheRateLater) {
  set_hrtf_sphere_path(write_octahedron((dir_ / "o.bin").string(), 48000));
  auto s = slot();
  ASSERT_TRUE(hrtf_renderer_for_rate(*s, 44100).ok());
  HrtfVoiceState* first = s->state();
  ASSERT_TRUE(hrtf_renderer_for_rate(*s, 48000).ok());
  EXPECT_EQ(s->state(), first);
  EXPECT_EQ(s->state()->sample_rate(), 44100u);
}

TEST_F(HrtfPrepare, OneSpherePerRateIsReadAndShared) {
  const std::string path = write_octahedron((dir_ / "o.bin").string(), 48000);
  set_hrtf_sphere_path(path);
  EXPECT_EQ(hrtf_cache_size(), 0u);
  auto a = slot();
  ASSERT_TRUE(hrtf_renderer_for_rate(*a, 48000).ok());
  EXPECT_EQ(hrtf_cache_size(), 1u);
  // With the file gone, a second voice at the same rate still gets a
  // renderer: from the cache, sharing the first one's sphere.
  std::filesystem::remove(path);
  auto b = slot();
  ASSERT_TRUE(hrtf_renderer_for_rate(*b, 48000).ok());
  EXPECT_EQ(&a->state()->bank(), &b->state()->bank());
  // Another rate needs the file.
  auto c = slot();
  EXPECT_FALSE(hrtf_renderer_for_rate(*c, 44100).ok());
  EXPECT_EQ(hrtf_cache_size(), 1u);  // failures are not cached
  write_octahedron(path, 48000);
  auto d = slot();
  ASSERT_TRUE(hrtf_renderer_for_rate(*d, 44100).ok());
  EXPECT_EQ(hrtf_cache_size(), 2u);
  EXPECT_EQ(d->state()->sample_rate(), 44100u);
  EXPECT_NE(&a->state()->bank(), &d->state()->bank());
}

TEST_F(HrtfPrepare, SwitchingThePathKeepsOldRenderersAndNewVoicesReadTheNewFile) {
  OctahedronTaps loud, quiet;
  quiet.near_ear = {2, 0.5f};
  set_hrtf_sphere_path(write_octahedron((dir_ / "loud.bin").string(), 48000, 32, loud));
  auto old_voice = slot();
  ASSERT_TRUE(hrtf_renderer_for_rate(*old_voice, 48000).ok());
  EXPECT_EQ(hrtf_cache_size(), 1u);

  set_hrtf_sphere_path(write_octahedron((dir_ / "quiet.bin").string(), 48000, 32, quiet));
  EXPECT_EQ(hrtf_cache_size(), 0u);
  EXPECT_EQ(hrtf_sphere_path(), (dir_ / "quiet.bin").string());
  auto new_voice = slot();
  ASSERT_TRUE(hrtf_renderer_for_rate(*new_voice, 48000).ok());
  EXPECT_NEAR(right_peak(*old_voice), 1.0f, 1e-4f);
  EXPECT_NEAR(right_peak(*new_voice), 0.5f, 1e-4f);
}

}  // namespace
}  // namespace velmora
