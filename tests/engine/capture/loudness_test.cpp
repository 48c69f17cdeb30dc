/*
 * Checks the loudness, level and tempo measurements of interleaved float clips against values that
 * can be worked out by hand. Generated tones go into the loudness measurement, short literal clips
 * into the levels, and silence or a click track into the tempo estimate. Loudness and tempo return
 * an optional: no value means that the input cannot be measured, while a valid clip too quiet or
 * too short for loudness gives minus infinity.
 */
#include "engine/capture/loudness.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "clip_fixture.hpp"
#include "engine/capture/clip_levels.hpp"

namespace velmora {
namespace {

using test::from_db;
using test::tone;

TEST(Loudness, SineAtMinus23DbfsInStereoIsMinus23Lufs) {
  // The EBU reference signal: 1 kHz at -23 dBFS on both channels.
  for (std::uint32_t rate : {48000u, 44100u}) {
    const auto s = tone(1000, from_db(-23), rate, rate * 20, 2);
    const auto lufs = integrated_loudness(s, 2, rate);
    ASSERT_TRUE(lufs) << rate;
    EXPECT_NEAR(*lufs, -23.0f, 0.1f) << rate;
  }
  const auto s20 = tone(1000, from_db(-20), 48000, 48000 * 10, 2);
  EXPECT_NEAR(*integrated_loudness(s20, 2, 48000), -20.0f, 0.1f);
}

TEST(Loudness, BlocksGatesAndEdges) {
  const float ninf = -std::numeric_limits<float>::infinity();
  struct C {
    const char* label;
    std::vector<float> samples;
    std::uint16_t channels;
    std::uint32_t rate;
    std::optional<float> want;  // nullopt: no value; -inf; or finite (checked by sign)
  };
  // 19200 frames are 0.4 s at 48000 Hz, exactly one measuring block. One frame fewer leaves no
  // full block, which counts as unmeasurably quiet and not as bad input.
  const std::vector<float> one_block = tone(1000, 0.5, 48000, 19200, 2);
  const std::vector<float> short_block = tone(1000, 0.5, 48000, 19199, 2);
  const C cases[] = {
      {"silence", std::vector<float>(48000 * 2 * 2, 0.0f), 2, 48000, ninf},
      {"below the absolute gate", tone(1000, from_db(-80), 48000, 48000 * 2, 2), 2, 48000, ninf},
      {"19199 frames", short_block, 2, 48000, ninf},
      {"one frame", {0.5f, 0.5f}, 2, 48000, ninf},
      {"empty", {}, 2, 48000, std::nullopt},
      {"no channels", one_block, 0, 48000, std::nullopt},
      {"65 channels", std::vector<float>(65 * 100, 0.1f), 65, 48000, std::nullopt},
      {"rate 15", one_block, 2, 15, std::nullopt},
      {"rate above 2822400", one_block, 2, 2822401, std::nullopt},
      {"partial frame", {0.1f, 0.1f, 0.1f}, 2, 48000, std::nullopt},
  };
  for (const C& c : cases) {
    const auto got = integrated_loudness(c.samples, c.channels, c.rate);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.label;
    if (got) {
      // Exact comparison works because equal infinities compare equal; a difference of the two
      // would be not-a-number.
      EXPECT_EQ(*got, *c.want) << c.label;
    }
  }
  const auto block = integrated_loudness(one_block, 2, 48000);
  ASSERT_TRUE(block);
  EXPECT_TRUE(std::isfinite(*block));
}

TEST(Loudness, ChannelLayoutWeighsLikeTheDefaultMap) {
  const std::size_t frames = 48000 * 5;
  const auto mono = tone(1000, 0.1, 48000, frames, 1);
  const auto stereo = tone(1000, 0.1, 48000, frames, 2);
  const float m = *integrated_loudness(mono, 1, 48000);
  const float s = *integrated_loudness(stereo, 2, 48000);
  // Two equal channels carry twice the energy of one: 10 x log10(2) = 3.01 dB.
  EXPECT_NEAR(s - m, 10.0f * std::log10(2.0f), 0.01f);  // a lone left channel, no dual-mono doubling
  // The 7th channel is not counted: seven copies measure like six.
  const float six = *integrated_loudness(tone(1000, 0.1, 48000, frames, 6), 6, 48000);
  const float seven = *integrated_loudness(tone(1000, 0.1, 48000, frames, 7), 7, 48000);
  EXPECT_NEAR(six, seven, 1e-4f);
  // L R C (LFE) Ls Rs: 3 x 1.0 + 2 x 1.41 of the mono energy.
  EXPECT_NEAR(six - m, 10.0f * std::log10(3.0f + 2.0f * 1.41f), 0.02f);
  // Four channels are L R Ls Rs.
  const float four = *integrated_loudness(tone(1000, 0.1, 48000, frames, 4), 4, 48000);
  // The surrounds weigh 1.41 each, so the sum is 2 + 2.82 = 4.82, or 6.83 dB above mono.
  EXPECT_NEAR(four - m, 10.0f * std::log10(2.0f + 2.0f * 1.41f), 0.02f);
}

// ---------------------------------------------------------------- levels

TEST(ClipLevels, PeakRmsCrest) {
  const float ninf = -std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct C {
    std::vector<float> s;
    float peak, rms, peak_db, rms_db, crest_db;
  };
  // Crest is peak over RMS in dB. One full-scale sample in four has an RMS of sqrt(1/4) = 0.5, so
  // 0 - (-6.02) = 6.02. The peak skips a not-a-number sample.
  for (const C& c :
       {C{{}, 0, 0, ninf, ninf, 0}, C{{0, 0}, 0, 0, ninf, ninf, 0}, C{{0.5f, -0.5f}, 0.5f, 0.5f, -6.0206f, -6.0206f, 0},
        C{{1.0f, 0, 0, 0}, 1.0f, 0.5f, 0.0f, -6.0206f, 6.0206f}, C{{nan, 0.25f}, 0.25f, nan, -12.0412f, nan, nan}}) {
    const ClipLevels l = clip_levels(c.s);
    EXPECT_FLOAT_EQ(l.peak, c.peak);
    if (std::isfinite(c.peak_db))
      EXPECT_NEAR(l.peak_db, c.peak_db, 1e-3);
    else
      EXPECT_EQ(l.peak_db, c.peak_db);
    if (std::isnan(c.rms)) continue;  // a not-a-number sample spoils the RMS
    EXPECT_FLOAT_EQ(l.rms, c.rms);
    if (std::isfinite(c.peak_db)) {
      EXPECT_NEAR(l.rms_db, c.rms_db, 1e-3);
      EXPECT_NEAR(l.crest_db, c.crest_db, 1e-3);
    } else {
      EXPECT_EQ(l.rms_db, ninf);
      // Silence is given a crest of 0, because minus infinity less minus infinity would be
      // not-a-number.
      EXPECT_EQ(l.crest_db, 0.0f);
    }
  }
  // A sine's crest factor is 3 dB.
  const ClipLevels sine = clip_levels(tone(1000, 0.5, 48000, 48000, 1));
  EXPECT_NEAR(sine.crest_db, 3.0103f, 0.01f);
  EXPECT_FLOAT_EQ(clip_duration(96000, 2, 48000), 1.0f);
  // No channels gives a length of zero instead of a division by zero.
  EXPECT_FLOAT_EQ(clip_duration(96000, 0, 48000), 0.0f);
}

TEST(Tempo, LagsAndEdges) {
  struct C {
    const char* label;
    std::size_t frames;
    std::uint16_t ch;
    std::uint32_t rate;
    std::optional<float> bpm;
  };
  // 48000 / 1024 x 60 = 2812.5 blocks a minute, divided by the shortest lag of 16. In silence no
  // lag stands out and this one is returned; at 44100 Hz the shortest lag is 15. At least eight
  // whole blocks, 8192 frames, are needed.
  const float fastest48 = 2812.5f / 16.0f;  // 175.78
  for (const C& c :
       {C{"silence 1 s", 48000, 2, 48000, fastest48}, C{"8192 frames", 8192, 2, 48000, fastest48},
        C{"17407 frames", 17407, 1, 48000, fastest48}, C{"8191 frames: 7 blocks", 8191, 2, 48000, std::nullopt},
        C{"1023 frames", 1023, 2, 48000, std::nullopt}, C{"empty", 0, 2, 48000, std::nullopt},
        C{"44.1 kHz", 44100, 2, 44100, 44100.0f / 1024.0f * 60.0f / 15.0f}}) {
    const std::vector<float> s(c.frames * c.ch, 0.0f);
    const auto bpm = estimate_tempo(s, c.ch, c.rate);
    ASSERT_EQ(bpm.has_value(), c.bpm.has_value()) << c.label;
    if (bpm) {
      EXPECT_FLOAT_EQ(*bpm, *c.bpm) << c.label;
    }
  }
  EXPECT_FALSE(estimate_tempo(std::vector<float>(4096, 0.0f), 0, 48000));
}

TEST(Tempo, FindsTheBeatOfAClickTrack) {
  // A click every 0.5 s (120 bpm) at 48 kHz: 1024-frame blocks give
  // 46.875 envelope values a second, so the best lag is 23 (122.3 bpm).
  const std::uint32_t rate = 48000;
  std::vector<float> s(rate * 20, 0.0f);
  // Each click lasts 2000 frames, nearly two blocks, and the inner check keeps the last one inside
  // the clip.
  for (std::size_t beat = 0; beat * rate / 2 < s.size(); ++beat)
    for (std::size_t i = 0; i < 2000 && beat * rate / 2 + i < s.size(); ++i) s[beat * rate / 2 + i] = 0.9f;
  const auto bpm = estimate_tempo(s, 1, rate);
  ASSERT_TRUE(bpm);
  // Lags are whole blocks, so 120 cannot be hit exactly: lag 23 gives 122.3 and lag 24 gives
  // 117.2, both within the tolerance.
  EXPECT_NEAR(*bpm, 120.0f, 3.0f);
}

}  // namespace
}  // namespace velmora
