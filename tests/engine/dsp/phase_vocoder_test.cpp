/*
 * Tests the phase vocoder mostly on sine waves, by measuring the result instead of comparing
 * stored samples. The helpers make an interleaved tone, pull out one channel and measure its level
 * and frequency. The tests then cover output length, unchanged passage, stretching, pitch shifting
 * and the refusal of overlong output. Level and pitch are measured away from the clip's ends,
 * where fewer windows overlap. The last test compares the pool version with the direct call.
 */
#include "engine/dsp/phase_vocoder.hpp"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "../effects/effect_test_support.hpp"

namespace velmora {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Samples are interleaved and each channel carries the same tone, so any channel can be measured
// against the same target.
std::vector<float> sine(double freq, std::size_t frames, std::uint16_t channels, std::uint32_t rate = 48000,
                        float amp = 0.5f) {
  std::vector<float> v(frames * channels);
  for (std::size_t i = 0; i < frames; ++i)
    for (std::uint16_t c = 0; c < channels; ++c)
      v[i * channels + c] = amp * static_cast<float>(std::sin(2.0 * kPi * freq * static_cast<double>(i) / rate));
  return v;
}

std::vector<float> channel(const std::vector<float>& v, std::uint16_t channels, std::uint16_t c) {
  std::vector<float> out;
  for (std::size_t i = c; i < v.size(); i += channels) out.push_back(v[i]);
  return out;
}

// Frequency from rising zero crossings (linearly interpolated) over x[from, to).
double crossing_frequency(const std::vector<float>& x, std::size_t from, std::size_t to, std::uint32_t rate) {
  // -1 marks that no crossing was found yet; real ones lie at 0 or later.
  double first = -1, last = -1;
  int count = 0;
  for (std::size_t i = from + 1; i < to; ++i) {
    // A sample of exactly 0 belongs to the upper side, so a crossing that lands on it is counted
    // once, not twice.
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) {
      // For samples -0.1 and 0.3 the fraction is -0.1 / -0.4 = 0.25, so the crossing lies a
      // quarter of a sample after i - 1.
      const double t = static_cast<double>(i - 1) + x[i - 1] / static_cast<double>(x[i - 1] - x[i]);
      if (first < 0) first = t;
      last = t;
      ++count;
    }
  }
  if (count < 2) return 0.0;
  // A run of n crossings encloses n - 1 periods.
  return (count - 1) / ((last - first) / rate);
}

// The range must not be empty, since its length is the divisor.
double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += static_cast<double>(x[i]) * x[i];
  return std::sqrt(s / static_cast<double>(to - from));
}

double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

// The length is M - 1 synthesis hops plus one frame, divided by the pitch ratio. +12 doubles the
// hop to 512: 19 x 512 + 1024 = 10752, and reading that at twice the speed leaves 5376, which is F
// - 512. -12 halves the hop: 3456 frames become 6912, which is F + 1024.
TEST(PhaseVocoder, OutputLengths) {
  // M analysis frames of 1024 samples, set 256 apart, fill F = 1024 + 19 x 256 = 5888 samples
  // exactly.
  const std::size_t M = 20, F = 1024 + 256 * (M - 1);
  struct Case {
    const char* what;
    std::size_t frames;
    float stretch, semitones;
    std::size_t want;
  } cases[] = {
      {"identity drops the tail past the last full frame", F + 100, 1.0f, 0.0f, F},
      {"stretch 2 doubles the hop", F, 2.0f, 0.0f, (M - 1) * 512 + 1024},
      {"stretch 0 counts as 1", F, 0.0f, 0.0f, F},
      {"stretch -3 counts as 1", F, -3.0f, 0.0f, F},
      {"+12 raises an octave in the same time", F, 1.0f, 12.0f, F - 512},
      {"-12 lowers an octave", F, 1.0f, -12.0f, F + 1024},
      {"stretch 0.01 is held at r = 0.1", F, 0.01f, 0.0f, (M - 1) * 26 + 1024},
      {"shorter than a frame: one zero frame", 1000, 1.0f, 0.0f, 1},
      {"shorter than a frame, -12: two zero frames", 1000, 1.0f, -12.0f, 2},
  };
  for (const auto& c : cases) {
    auto in = sine(440, c.frames, 1);
    auto out = phase_vocoder(in, 1, 48000, c.stretch, c.semitones);
    ASSERT_TRUE(out.ok()) << c.what;
    EXPECT_EQ(out.value().size(), c.want) << c.what;
    // Input too short for one analysis frame yields silence, not a copy of the input.
    if (c.frames < 1024) {
      for (float v : out.value()) EXPECT_EQ(v, 0.0f) << c.what;
    }
  }
  // 256 x 0.1 = 25.6, rounded to 26.
  EXPECT_EQ(phase_vocoder_shape(0, 1, 0.01f, 0.0f).hs, 26u);
  // The hop follows stretch times 2^(semitones / 12), so an octave up at stretch 1 uses the same
  // hop as stretch 2.
  EXPECT_EQ(phase_vocoder_shape(0, 1, 1.0f, 12.0f).hs, 512u);
  // 10 samples over 3 channels are 3 frames; the output is one zero frame
  // per channel.
  EXPECT_EQ(phase_vocoder_shape(10, 3, 1.0f, 0.0f).frames, 3u);
  auto three = phase_vocoder(std::vector<float>(10, 0.5f), 3, 48000, 1.0f, 0.0f);
  ASSERT_TRUE(three.ok());
  EXPECT_EQ(three.value(), std::vector<float>(3, 0.0f));
  // No channels: the input comes back.
  std::vector<float> raw{1, 2, 3};
  EXPECT_EQ(phase_vocoder(raw, 0, 48000, 2.0f, 0.0f).value(), raw);
}

TEST(PhaseVocoder, IdentityReproducesTheInput) {
  // 39 hops after the first frame end exactly on the last sample, so no tail is dropped and the
  // sizes can match.
  auto in = sine(440, 1024 + 256 * 39, 2);
  auto out = phase_vocoder(in, 2, 48000, 1.0f, 0.0f);
  ASSERT_TRUE(out.ok());
  ASSERT_EQ(out.value().size(), in.size());
  // The window's power is below 1e-6 within 11 frames of either end, and
  // those samples are left unnormalised. The FFT plans are measured, so the
  // rounding (not the result) can differ from one run to the next.
  for (std::size_t i = 2 * 16; i < in.size() - 2 * 16; ++i) ASSERT_NEAR(out.value()[i], in[i], 2e-3f) << i;
}

TEST(PhaseVocoder, A440SineKeepsLevelAndPitchWhenStretched) {
  const std::uint32_t rate = 48000;
  auto in = sine(440, 2 * rate, 2, rate);
  const double in_rms = rms(channel(in, 2, 0), 4096, 2 * rate - 4096);
  for (float stretch : {0.5f, 1.5f, 2.0f}) {
    auto out = phase_vocoder(in, 2, rate, stretch, 0.0f);
    ASSERT_TRUE(out.ok());
    const std::size_t frames = out.value().size() / 2;
    // The tolerance covers the dropped tail and the one frame that is not stretched: at stretch 2,
    // 371 hops of 512 plus 1024 are 190976 frames, 3.979 s instead of 4.
    EXPECT_NEAR(static_cast<double>(frames) / rate, 2.0 * stretch, 0.03) << stretch;
    for (std::uint16_t c = 0; c < 2; ++c) {
      auto x = channel(out.value(), 2, c);
      const std::size_t from = 2048, to = frames - 2048;
      const double level_db = 20.0 * std::log10(rms(x, from, to) / in_rms);
      EXPECT_LT(std::fabs(level_db), 1.0) << "stretch " << stretch << " level " << level_db << " dB";
      const double f = crossing_frequency(x, from, to, rate);
      EXPECT_LT(std::fabs(cents(f, 440.0)), 2.0) << "stretch " << stretch << " at " << f << " Hz";
    }
  }
}

TEST(PhaseVocoder, SemitonesShiftThePitchTheRequestedWay) {
  const std::uint32_t rate = 48000;
  auto in = sine(440, 2 * rate, 1, rate);
  struct Case {
    float semitones;
    double want;
  } cases[] = {{12.0f, 880.0}, {-12.0f, 220.0}, {7.0f, 440.0 * std::pow(2.0, 7.0 / 12.0)}};
  for (const auto& c : cases) {
    auto out = phase_vocoder(in, 1, rate, 1.0f, c.semitones);
    ASSERT_TRUE(out.ok());
    const auto& x = out.value();
    // The duration has to stay near 2 s, which tells a pitch shift from a plain change of playback
    // speed.
    EXPECT_NEAR(static_cast<double>(x.size()) / rate, 2.0, 0.03) << c.semitones;
    const double f = crossing_frequency(x, 4096, x.size() - 4096, rate);
    // Five cents at 880 Hz are about 2.5 Hz, while an octave shifted the wrong way would miss by
    // 2400 cents.
    EXPECT_LT(std::fabs(cents(f, c.want)), 5.0) << c.semitones << ": " << f << " Hz";
  }
}

TEST(PhaseVocoder, RefusesOverlongOutputBeforeAllocating) {
  auto in = sine(440, 4096, 1);
  auto huge = phase_vocoder(in, 1, 48000, 1e6f, 0.0f);
  ASSERT_FALSE(huge.ok());
  // rfind with position 0 can match at the start alone, so this is a starts-with test.
  EXPECT_EQ(huge.error().rfind("Error: time_stretch/formant output too long (", 0), 0u) << huge.error();
  EXPECT_NE(huge.error().find(" s, limit 3600 s)"), std::string::npos);
  // 3600 s at 1 Hz is 3600 frames: four input frames stretched by 1000 are
  // over, by 100 are not.
  auto slow_over = phase_vocoder(std::vector<float>(2048, 0.1f), 1, 1, 1000.0f, 0.0f);
  ASSERT_FALSE(slow_over.ok());
  // 2048 frames hold four hops after the first frame: 4 x 256000 + 1024 = 1025024 frames, and at 1
  // Hz as many seconds.
  EXPECT_EQ(slow_over.error(), "Error: time_stretch/formant output too long (1025024.0 s, limit 3600 s)");
  // 1024 frames are a single analysis frame with no hop to stretch, so the output stays at 1024
  // frames, 1024 s at this rate.
  EXPECT_TRUE(phase_vocoder(std::vector<float>(1024, 0.1f), 1, 1, 100.0f, 0.0f).ok());
  // Below 3600 s the samples cap refuses, and the text names it in seconds
  // at the clip's rate and channels: 2^28 samples are 2796.2 s of stereo at
  // 48 kHz, 5592.4 s of mono (so there 3600 s is the limit).
  // One second through 184 analysis frames: 183 synthesis hops of 2900 x 256
  // frames and one frame, 2830.4 s.
  auto stereo = phase_vocoder(std::vector<float>(2 * 48000, 0.1f), 2, 48000, 2900.0f, 0.0f);
  ASSERT_FALSE(stereo.ok());
  EXPECT_EQ(stereo.error().rfind("Error: time_stretch/formant output too long (2830.4 s,", 0), 0u) << stereo.error();
  // 17 is the character count of the expected ending, so it has to change along with the text.
  EXPECT_EQ(stereo.error().substr(stereo.error().size() - 17), ", limit 2796.2 s)") << stereo.error();
  // 183 hops of 1024000 frames plus 1024 are 187393024 samples, below 2^28, so here the time limit
  // refuses.
  auto mono = phase_vocoder(std::vector<float>(48000, 0.1f), 1, 48000, 4000.0f, 0.0f);
  ASSERT_FALSE(mono.ok());
  EXPECT_EQ(mono.error().rfind("Error: time_stretch/formant output too long (3904.0 s,", 0), 0u) << mono.error();
  EXPECT_EQ(mono.error().substr(mono.error().size() - 15), ", limit 3600 s)") << mono.error();
  // These shifts give no usable output length; all three, minus infinity included, are reported as
  // an infinite duration.
  for (float st : {std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(), std::nanf("")}) {
    auto r = phase_vocoder(in, 1, 48000, 1.0f, st);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Error: time_stretch/formant output too long (inf s, limit 3600 s)");
  }
}

TEST(PhaseVocoder, RunsOnTheBlockingPool) {
  auto pool = std::make_shared<BlockingPool>(2);
  auto in = sine(440, 8192, 2);
  auto direct = phase_vocoder(in, 2, 48000, 1.25f, 3.0f);
  // The clip goes in by shared pointer, which lets work on another thread hold on to the samples.
  auto r = test::run_sync(phase_vocoder_process(pool, std::make_shared<const std::vector<float>>(in), 2, 48000, 1.25f, 3.0f));
  ASSERT_TRUE(r.ok());
  // The comparison is exact, so a rate, stretch or shift altered on the way to the pool would
  // show.
  EXPECT_EQ(r.value(), direct.value());
  pool->shutdown(std::chrono::milliseconds(1000));
}

}  // namespace
}  // namespace velmora
