/*
 * Checks how a track's present pitch is worked out from its cells and a timed ramp, and how text
 * settings become a spatial mode or a number. The pitch tests pass in a fixed instant, so no
 * result hangs on the real clock. The others run tables of texts, malformed ones included.
 */
#include "engine/tracks/track_values.hpp"

#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
const Instant kValuesT0 = Instant(std::chrono::seconds(100));

TEST(CurrentPitch, RatioFollowsRunningRampOnly) {
  Track t;
  t.pitch_ratio->set(1.5f);
  EXPECT_EQ(current_pitch_ratio(t, kValuesT0), 1.5f);
  t.pitch_ramp->set(TimedRamp{kValuesT0, 1.0f, 2.0f, 1.0f, 0});
  EXPECT_FLOAT_EQ(current_pitch_ratio(t, kValuesT0 + 500ms), 1.5f);
  // A quarter of the way from 1 to 2 is 1.25. This tells the ramp from the cell, since the halfway
  // value equals the cell's 1.5.
  EXPECT_FLOAT_EQ(current_pitch_ratio(t, kValuesT0 + 250ms), 1.25f);
  EXPECT_EQ(current_pitch_ratio(t, kValuesT0 + 2s), 1.5f);  // ramp over: the cell
}

TEST(CurrentPitch, Semitones) {
  struct Case {
    const char* what;
    float ratio;
    bool formant, disabled;
    float semis_cell;
    float expect;
  };
  // Semitones are 12 * log2(ratio), so 0.5 gives -12; a ratio of zero or less gives 0. The cell
  // differs from the expected value unless it is the source, so reading the wrong one fails.
  const Case cases[] = {
      {"octave up", 2.0f, false, false, 5.0f, 12.0f},
      {"octave down", 0.5f, false, false, 0.0f, -12.0f},
      {"unity", 1.0f, false, false, 3.0f, 0.0f},
      {"within one ulp of unity", 1.0f + 1e-8f, false, false, 3.0f, 0.0f},
      {"zero ratio", 0.0f, false, false, 3.0f, 0.0f},
      {"negative ratio", -2.0f, false, false, 3.0f, 0.0f},
      {"formant uses the cell", 2.0f, true, false, 5.0f, 5.0f},
      {"formant with expr disabled uses the ratio", 2.0f, true, true, 5.0f, 12.0f},
  };
  for (const auto& c : cases) {
    Track t;
    t.pitch_ratio->set(c.ratio);
    t.formant->set(c.formant);
    t.pitch_override->store(c.disabled);
    t.semitones->set(c.semis_cell);
    EXPECT_NEAR(current_pitch_semitones(t, kValuesT0), c.expect, 1e-5) << c.what;
  }
}

TEST(ParseSpatialMode, Texts) {
  struct Case {
    std::optional<std::string> text;
    std::uint8_t mode;
  };
  // Letter case does not matter, and empty or absent text gives the same mode as "3d".
  const Case cases[] = {{"2d", 0},       {"Mono", 0}, {"STEREO", 0}, {"hrtf", 1},
                        {"Binaural", 1}, {"3d", 2},   {"", 2},       {std::nullopt, 2}};
  for (const auto& c : cases) EXPECT_EQ(parse_spatial_mode(c.text), c.mode) << c.text.value_or("(none)");
}

TEST(PickRandomFromList, OneNumberOrARangeElseTheFallback) {
  struct Case {
    std::optional<std::string> expr;
    float fallback, lo, hi;
  };
  // A pair may come in either order. The fallback 9 lies outside each valid range, so a wrong
  // fallback shows; 1e39 is too large for a float.
  for (const Case& c :
       {Case{std::nullopt, 0.3f, 0.3f, 0.3f}, Case{"0.5", 0.0f, 0.5f, 0.5f}, Case{"  0.5  ", 0.0f, 0.5f, 0.5f},
        Case{"0.8,0.2", 9.0f, 0.2f, 0.8f}, Case{" -1 , 1 ", 9.0f, -1.0f, 1.0f}, Case{"0.4,0.4", 9.0f, 0.4f, 0.4f},
        Case{"1,2,3", 9.0f, 9.0f, 9.0f}, Case{"abc", 9.0f, 9.0f, 9.0f}, Case{"1,x", 9.0f, 9.0f, 9.0f},
        Case{"", 9.0f, 9.0f, 9.0f}, Case{"0x10", 9.0f, 9.0f, 9.0f}, Case{"nan", 9.0f, 9.0f, 9.0f},
        Case{"1e39", 9.0f, 9.0f, 9.0f}, Case{"-1e39,0", 9.0f, 9.0f, 9.0f}}) {
    // A range gives a random value, so the bounds are checked over repeated draws.
    for (int i = 0; i < 50; ++i) {
      const float v = pick_random_from_list(c.expr, c.fallback);
      EXPECT_GE(v, c.lo) << c.expr.value_or("<none>");
      EXPECT_LE(v, c.hi) << c.expr.value_or("<none>");
    }
  }
}

}  // namespace
}  // namespace velmora
