// The rate interpolator against its formula: output frame j of a source
// played at step s (32.32 fixed point) lies at position P = j * s, and with
// x = the source's frames and f = the top 24 bits of P's fraction times
// 2^-24, each side is
//   out = 0 + volume * (x[floor(P)] + f * (x[floor(P) + 1] - x[floor(P)])),
// and a second sink adds its own term to that sum. Every kernel is held to
// it within a rounding or two (one kernel fuses the multiply-add), and to
// the earlier formula (weights w1 = volume * f with f of all 32 bits, w0 =
// volume - w1, w0 * x[floor(P)] + w1 * x[floor(P) + 1]) within -80 dBFS.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "audio_test_sources.hpp"
#include "engine/audio/playback.hpp"

namespace velmora::audio {
namespace {

using testing::BufferSource;

std::vector<float> noise(std::size_t frames, std::uint32_t seed) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(frames * 2);
  for (float& x : v) x = d(g);
  return v;
}

std::uint64_t step_of(unsigned rate, float speed, unsigned out_rate) {
  const double ratio = static_cast<double>(rate) * static_cast<double>(speed) / static_cast<double>(out_rate);
  return static_cast<std::uint64_t>(std::llround(ratio * 4294967296.0));
}

// The term one sink adds for output frame j, side c, in double precision.
double term(const std::vector<float>& x, std::uint64_t step, float volume, std::size_t j, int c) {
  const std::uint64_t pos = static_cast<std::uint64_t>(j) * step;
  const std::size_t i = static_cast<std::size_t>(pos >> 32);
  const double f = static_cast<double>(static_cast<std::uint32_t>(pos) >> 8) / 16777216.0;
  const double a = x[2 * i + static_cast<std::size_t>(c)], b = x[2 * i + 2 + static_cast<std::size_t>(c)];
  return static_cast<double>(volume) * (a + f * (b - a));
}

// The same term as the interpolator made it before.
float earlier_term(const std::vector<float>& x, std::uint64_t step, float volume, std::size_t j, int c) {
  const std::uint64_t pos = static_cast<std::uint64_t>(j) * step;
  const std::size_t i = static_cast<std::size_t>(pos >> 32);
  const float w1 = volume * (static_cast<float>(static_cast<std::uint32_t>(pos)) * (1.0f / 4294967296.0f));
  const float w0 = volume - w1;
  return w0 * x[2 * i + static_cast<std::size_t>(c)] + w1 * x[2 * i + 2 + static_cast<std::size_t>(c)];
}

struct InterpCase {
  float speed_a;
  float volume_a;
  float speed_b;
  float volume_b;
  std::size_t block;
};

class MixerInterpolator : public ::testing::TestWithParam<InterpCase> {};

void expect_interpolator_formula(const InterpCase& c, const std::vector<float>& xa, const std::vector<float>& xb);

TEST_P(MixerInterpolator, MatchesTheFormula) {
  const InterpCase& c = GetParam();
  const std::vector<float> xa = noise(24000, 1), xb = noise(24000, 2);
  for (bool avx2 : {false, true}) {
    if (avx2 && !detail::avx2_interpolator_available()) continue;
    SCOPED_TRACE(avx2 ? "AVX2 kernel" : "SSE2 kernel");
    detail::use_avx2_interpolator(avx2);
    expect_interpolator_formula(c, xa, xb);
  }
  detail::use_avx2_interpolator(true);
}

void expect_interpolator_formula(const InterpCase& c, const std::vector<float>& xa, const std::vector<float>& xb) {
  constexpr unsigned kRate = 48000;
  constexpr std::size_t kOut = 6000;
  Mixer mixer(kRate);
  auto a = mixer.add_sink();
  a->set_speed(c.speed_a);
  a->set_volume(c.volume_a);
  a->append(std::make_unique<BufferSource>(xa, 2, kRate));
  auto b = mixer.add_sink();
  b->set_speed(c.speed_b);
  b->set_volume(c.volume_b);
  b->append(std::make_unique<BufferSource>(xb, 2, kRate));
  std::vector<float> out(kOut * 2);
  for (std::size_t done = 0; done < kOut; done += c.block) {
    mixer.render(out.data() + done * 2, std::min(c.block, kOut - done));
  }

  const std::uint64_t sa = step_of(kRate, c.speed_a, kRate), sb = step_of(kRate, c.speed_b, kRate);
  std::size_t wrong = 0;
  double worst_earlier = 0.0;
  for (std::size_t j = 0; j < kOut && wrong < 5; ++j) {
    for (int side = 0; side < 2; ++side) {
      const double expected = term(xa, sa, c.volume_a, j, side) + term(xb, sb, c.volume_b, j, side);
      const float got = out[2 * j + static_cast<std::size_t>(side)];
      // A few roundings of values below 2 in magnitude.
      if (std::fabs(got - expected) > 1e-6) {
        ++wrong;
        ADD_FAILURE() << "frame " << j << " side " << side << ": " << got << " != " << expected;
      }
      const float earlier = (0.0f + earlier_term(xa, sa, c.volume_a, j, side)) + earlier_term(xb, sb, c.volume_b, j, side);
      worst_earlier = std::max(worst_earlier, std::fabs(static_cast<double>(got) - earlier));
    }
  }
  EXPECT_LE(worst_earlier, 1e-4) << "against the earlier interpolator";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MixerInterpolator,
    ::testing::Values(InterpCase{1.01f, 0.5f, 0.5f, 1.0f, 256}, InterpCase{0.73f, 0.3f, 1.99f, 0.7f, 256},
                      InterpCase{1.5f, 1.0f, 0.999f, 0.25f, 37}, InterpCase{2.75f, 0.9f, 1.0001f, 0.6f, 1},
                      InterpCase{0.25f, 0.5f, 3.3f, 0.5f, 1024}, InterpCase{1.01f, 0.5f, 1.01f, 0.5f, 5},
                      // Runs of 32 outputs on either side of speed 1, and a speed of exactly 1 at a volume.
                      InterpCase{0.96875f, 0.8f, 1.03125f, 1.0f, 256}, InterpCase{1.0f, 0.7f, 0.97f, 0.6f, 100},
                      InterpCase{1.03f, 1.0f, 0.9999f, 0.9f, 3}));

}  // namespace
}  // namespace velmora::audio
