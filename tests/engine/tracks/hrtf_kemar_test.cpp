// The default HRIR sphere file built with the engine from the KEMAR
// measurements: a closed triangulation, and the ear differences of a head.
#include <fftw3.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "engine/tracks/hrtf_renderer.hpp"
#include "engine/tracks/hrtf_sphere.hpp"

namespace velmora {
namespace {

std::string default_sphere_path() {
  return (std::filesystem::path(VELMORA_ENGINE_BIN).parent_path() / "assets/hrtf/IRC_1002_C.bin").string();
}

class KemarSphere : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto s = read_hrtf_sphere(default_sphere_path(), 48000);
    ASSERT_TRUE(s.ok()) << s.error();
    sphere_ = s.value();
    auto b = HrtfFilterBank::build(sphere_);
    ASSERT_TRUE(b.ok()) << b.error();
    bank_ = b.value();
  }
  static void TearDownTestSuite() {
    bank_.reset();
    sphere_.reset();
  }
  static inline std::shared_ptr<const HrtfSphere> sphere_;
  static inline std::shared_ptr<const HrtfFilterBank> bank_;
};

TEST_F(KemarSphere, IsAClosedTriangulationOfUnitDirections) {
  ASSERT_TRUE(sphere_);
  const HrtfSphere& s = *sphere_;
  EXPECT_GT(s.points.size(), 500u);
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_GT(s.hrir_length, 500u);  // 512 taps at 44.1 kHz, resampled
  // A closed surface of triangles: F = 2V - 4, and every edge is walked once
  // in each direction.
  EXPECT_EQ(s.faces.size(), 2 * s.points.size() - 4);
  std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
  for (const auto& f : s.faces)
    for (int k = 0; k < 3; ++k) ++edges[{f[k], f[(k + 1) % 3]}];
  for (const auto& [e, n] : edges) {
    ASSERT_EQ(n, 1) << e.first << "->" << e.second;
    ASSERT_EQ(edges.count({e.second, e.first}), 1u) << e.first << "->" << e.second;
  }
  for (const auto& p : s.points)
    EXPECT_NEAR(
        std::sqrt(p.position[0] * p.position[0] + p.position[1] * p.position[1] + p.position[2] * p.position[2]), 1.0,
        1e-5);
  // Every direction, also below the lowest measurements, lies in a face.
  std::mt19937 rng(11);
  std::normal_distribution<float> g;
  for (int i = 0; i < 3000; ++i) {
    const Vec3 d = normalised_hrtf_direction({g(rng), g(rng), g(rng)});
    const HrtfFaceWeights w = s.locate(d);
    ASSERT_FALSE(w.vertex[0] == w.vertex[1] && w.vertex[1] == w.vertex[2]) << d[0] << " " << d[1] << " " << d[2];
    // The blend points the way of the direction.
    Vec3 blend{};
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 3; ++c) blend[c] += w.weight[k] * s.points[w.vertex[k]].position[c];
    const Vec3 b = normalised_hrtf_direction(blend);
    EXPECT_GT(b[0] * d[0] + b[1] * d[1] + b[2] * d[2], 0.99f);
  }
}

// Level in dB of one channel of interleaved frames in a frequency band.
double band_db(const std::vector<float>& lr, int ch, double lo, double hi, double rate) {
  const int n = static_cast<int>(lr.size() / 2);
  float* t = fftwf_alloc_real(n);
  fftwf_complex* c = fftwf_alloc_complex(n / 2 + 1);
  fftwf_plan p;
  {
    std::lock_guard lk(fftw_planner_lock());
    p = fftwf_plan_dft_r2c_1d(n, t, c, FFTW_ESTIMATE);
  }
  for (int i = 0; i < n; ++i) t[i] = lr[2 * i + ch];
  fftwf_execute(p);
  double e = 0;
  for (int k = 0; k <= n / 2; ++k) {
    const double f = k * rate / n;
    if (f >= lo && f <= hi) e += static_cast<double>(c[k][0]) * c[k][0] + static_cast<double>(c[k][1]) * c[k][1];
  }
  {
    std::lock_guard lk(fftw_planner_lock());
    fftwf_destroy_plan(p);
  }
  fftwf_free(t);
  fftwf_free(c);
  return 10.0 * std::log10(e);
}

// White noise from a source at an azimuth (degrees, positive to the right)
// on the horizontal plane, rendered at 48 kHz; the first block is left out.
std::vector<float> render_noise_from(const std::shared_ptr<const HrtfFilterBank>& bank, double azimuth_deg) {
  HrtfRenderer r(bank);
  const double a = azimuth_deg * M_PI / 180.0;
  // The source sits at (sin a, 0, cos a); sound travels the other way.
  const Vec3 travel{static_cast<float>(-std::sin(a)), 0.0f, static_cast<float>(-std::cos(a))};
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  constexpr std::size_t F = kHrtfRenderFrames;
  std::vector<float> in(F), out(2 * F), kept;
  for (int b = 0; b < 65; ++b) {
    for (float& x : in) x = d(rng);
    r.render(in.data(), out.data(), travel, 1.0f, travel, 1.0f);
    if (b > 0) kept.insert(kept.end(), out.begin(), out.end());
  }
  return kept;
}

TEST_F(KemarSphere, ASourceAtNinetyDegreesIsSeveralDbLouderInTheNearEarFrom2To8kHz) {
  ASSERT_TRUE(bank_);
  for (const auto& [az, near_ch] : {std::pair{90.0, 1}, std::pair{-90.0, 0}}) {
    const auto out = render_noise_from(bank_, az);
    const double near_db = band_db(out, near_ch, 2000, 8000, 48000);
    const double far_db = band_db(out, 1 - near_ch, 2000, 8000, 48000);
    EXPECT_GT(near_db - far_db, 10.0) << "azimuth " << az;
  }
  // Straight ahead the ears hear nearly the same.
  const auto front = render_noise_from(bank_, 0.0);
  EXPECT_LT(std::fabs(band_db(front, 0, 2000, 8000, 48000) - band_db(front, 1, 2000, 8000, 48000)), 3.0);
}

TEST_F(KemarSphere, TheNearEarHearsAClickFirst) {
  ASSERT_TRUE(bank_);
  HrtfRenderer r(bank_);
  constexpr std::size_t F = kHrtfRenderFrames;
  std::vector<float> in(F, 0.0f), out(2 * F);
  in[0] = 1.0f;
  const Vec3 from_right{-1, 0, 0};
  r.render(in.data(), out.data(), from_right, 1, from_right, 1);
  auto onset = [&](int ch) {
    float peak = 0;
    for (std::size_t i = 0; i < F; ++i) peak = std::max(peak, std::fabs(out[2 * i + ch]));
    for (std::size_t i = 0; i < F; ++i)
      if (std::fabs(out[2 * i + ch]) > 0.2f * peak) return static_cast<int>(i);
    return static_cast<int>(F);
  };
  // A head is about 0.6 ms wide for sound from the side: some 29 samples.
  EXPECT_GT(onset(0) - onset(1), 15);
}

TEST_F(KemarSphere, FrontalNoiseKeepsRoughlyItsLevel) {
  ASSERT_TRUE(bank_);
  const auto out = render_noise_from(bank_, 0.0);
  double e = 0;
  for (float s : out) e += static_cast<double>(s) * s;
  const double out_rms = std::sqrt(e / static_cast<double>(out.size()));
  const double in_rms = 1.0 / std::sqrt(12.0);  // uniform on (-0.5, 0.5)
  EXPECT_NEAR(20.0 * std::log10(out_rms / in_rms), 0.0, 3.0);
}

}  // namespace
}  // namespace velmora
