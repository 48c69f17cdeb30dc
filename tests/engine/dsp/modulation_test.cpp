/*
 * Checks the time-based control signals: LFO, tremolo, automation curves and the sidechain bus
 * with its ducking state. The LFO, tremolo and automation functions take a state and an instant,
 * so the rows place that instant relative to kT0 and compare one number, with no clock read. The
 * sidechain tests are about order instead: who sends, when a new round starts and what a reader
 * then gets. The last part runs the block versions of LFO and tremolo against the single-instant
 * functions, which serve there as the reference.
 */
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "base/cell.hpp"
#include "engine/dsp/modulation_block.hpp"
#include "engine/dsp/sidechain.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
// Origins and start times in the states below are set to this instant. It lies 100 s in, so rows
// with offsets such as -500 ms still ask for a positive time.
const Instant kT0 = Instant(std::chrono::seconds(100));

// At 1 Hz the offset in milliseconds divided by 1000 is the phase, so 250 ms is a quarter turn.
// With the default range of -1 to 1 the mapped result equals the raw wave.
LfoState lfo(LfoShape shape, float min = -1.0f, float max = 1.0f) {
  LfoState l;
  l.shape = shape;
  l.origin = kT0;
  l.speed = 1.0f;
  l.min = min;
  l.max = max;
  l.enabled = true;
  return l;
}

// Expected values follow from phase and range: saw at phase 0.5 is halfway from min to max, and
// the high half of square mapped to 0.2..0.6 gives 0.6. Square at exactly 500 ms belongs to the
// low half, hence the pair of rows at 499 and 500 ms.
TEST(LfoValue, ShapesAndModes) {
  struct Case {
    const char* what;
    LfoState lfo;
    std::chrono::milliseconds at;
    float value;
  };
  // A disabled LFO gives the neutral factor 1, not the wave: an enabled sine would be about 0.95
  // at 300 ms.
  LfoState off = lfo(LfoShape::Sine);
  off.enabled = false;
  // Saw at 500 ms is the middle of 0 to 12, so 6 semitones, which the flag turns into the ratio
  // 2^(6/12), about 1.414.
  LfoState semi = lfo(LfoShape::Saw, 0.0f, 12.0f);
  semi.semitones = true;
  // At 2 Hz, 250 ms is already half a cycle, so saw stands at 0; at 1 Hz it would be -0.5.
  LfoState fast = lfo(LfoShape::Saw);
  fast.speed = 2.0f;
  const Case cases[] = {
      {"disabled", off, 300ms, 1.0f},
      {"sine 0", lfo(LfoShape::Sine), 0ms, 0.0f},
      {"sine quarter", lfo(LfoShape::Sine), 250ms, 1.0f},
      {"sine three quarters", lfo(LfoShape::Sine), 750ms, -1.0f},
      {"saw start", lfo(LfoShape::Saw), 0ms, -1.0f},
      {"saw half", lfo(LfoShape::Saw), 500ms, 0.0f},
      {"square first half", lfo(LfoShape::Square), 499ms, 1.0f},
      {"square second half", lfo(LfoShape::Square), 500ms, -1.0f},
      {"triangle 0", lfo(LfoShape::Triangle), 0ms, 0.0f},
      {"triangle quarter", lfo(LfoShape::Triangle), 250ms, -1.0f},
      {"triangle three quarters", lfo(LfoShape::Triangle), 750ms, 1.0f},
      {"range mapping", lfo(LfoShape::Square, 0.2f, 0.6f), 100ms, 0.6f},
      {"before origin counts as 0", lfo(LfoShape::Saw), -300ms, -1.0f},
      {"semitones", semi, 500ms, std::exp2(0.5f)},
      {"speed", fast, 250ms, 0.0f},
  };
  for (const auto& c : cases) EXPECT_NEAR(lfo_value(c.lfo, kT0 + c.at), c.value, 1e-4) << c.what;
}

TEST(LfoShapeFromText, Names) {
  EXPECT_EQ(lfo_shape_from_text("saw"), LfoShape::Saw);
  EXPECT_EQ(lfo_shape_from_text("square"), LfoShape::Square);
  EXPECT_EQ(lfo_shape_from_text("triangle"), LfoShape::Triangle);
  EXPECT_EQ(lfo_shape_from_text("sine"), LfoShape::Sine);
  // Matching is case-sensitive, and text that matches no name gives Sine instead of an error.
  EXPECT_EQ(lfo_shape_from_text("Saw"), LfoShape::Sine);
  EXPECT_EQ(lfo_shape_from_text(""), LfoShape::Sine);
}

// A negative speed gives a negative phase that is not brought back into 0..1, so the first slope
// of saw and triangle runs on backwards. Triangle leaves phase 0 as -4p: p = -0.75 gives 3, and
// mapping -1..1 to 0..1 makes that (3 + 1) / 2 = 2. Code that uses the value must not take min and
// max as hard bounds at negative speed.
TEST(LfoValue, PhaseZeroSpeedZeroAndNegativeSpeed) {
  struct Case {
    const char* what;
    LfoShape shape;
    float speed;
    std::chrono::milliseconds at;
    float value;
  };
  // min 0, max 1: the midpoint is 0.5.
  const Case cases[] = {
      {"saw at phase 0 gives min", LfoShape::Saw, 1.0f, 0ms, 0.0f},
      {"square at phase 0 gives max", LfoShape::Square, 1.0f, 0ms, 1.0f},
      {"triangle at phase 0 gives the midpoint", LfoShape::Triangle, 1.0f, 0ms, 0.5f},
      {"sine at phase 0 gives the midpoint", LfoShape::Sine, 1.0f, 0ms, 0.5f},
      {"speed 0 holds saw at min", LfoShape::Saw, 0.0f, 700ms, 0.0f},
      {"speed 0 holds square at max", LfoShape::Square, 0.0f, 700ms, 1.0f},
      {"speed 0 holds the sine at the midpoint", LfoShape::Sine, 0.0f, 700ms, 0.5f},
      // p = -0.25: square stays at max, saw and triangle leave [min, max].
      {"negative speed square", LfoShape::Square, -1.0f, 250ms, 1.0f},
      {"negative speed saw", LfoShape::Saw, -1.0f, 250ms, -0.25f},
      {"negative speed triangle", LfoShape::Triangle, -1.0f, 250ms, 1.0f},
      {"negative speed sine", LfoShape::Sine, -1.0f, 250ms, 0.0f},
      {"negative speed saw three quarters", LfoShape::Saw, -1.0f, 750ms, -0.75f},
      {"negative speed triangle three quarters", LfoShape::Triangle, -1.0f, 750ms, 2.0f},
  };
  for (const auto& c : cases) {
    LfoState l = lfo(c.shape, 0.0f, 1.0f);
    l.speed = c.speed;
    EXPECT_NEAR(lfo_value(l, kT0 + c.at), c.value, 1e-4) << c.what;
  }
  // A reversed range turns the wave upside down.
  EXPECT_NEAR(lfo_value(lfo(LfoShape::Square, 1.0f, 0.0f), kT0), 0.0f, 1e-6);
}

// The gain is 1 - depth x (1 - sin) / 2. With depth 0.6 that is 0.7 at phase 0, 1.0 at a quarter
// turn and 0.4 at three quarters.
TEST(TremoloGain, SwingsBetweenOneMinusDepthAndOne) {
  TremoloState t;
  t.start = kT0;
  t.depth = 0.6f;
  t.speed = 1.0f;
  t.enabled = true;
  EXPECT_NEAR(tremolo_gain(t, kT0), 0.7f, 1e-6);
  EXPECT_NEAR(tremolo_gain(t, kT0 + 250ms), 1.0f, 1e-6);
  EXPECT_NEAR(tremolo_gain(t, kT0 + 750ms), 0.4f, 1e-6);
  // Depth 0 has to give exactly 1 even at the trough, so this one is compared without a tolerance.
  t.depth = 0.0f;
  EXPECT_EQ(tremolo_gain(t, kT0 + 750ms), 1.0f);
}

// Points are {seconds, value}. The scan stops at the first listed point whose time is not before
// the asked time and draws a line to it from the point listed before; with none before, that
// point's own value is used. Points are not sorted, so {2, 1}, {0, 0} at 1 s stops at once and
// gives 1.
TEST(AutomationValue, ScanOverPointsInListOrder) {
  struct Case {
    const char* what;
    std::vector<AutomationPoint> points;
    bool loop, pitch;
    std::chrono::milliseconds at;
    float value;
  };
  const std::vector<AutomationPoint> ramp = {{0, 0}, {2, 1}};
  // Two points at 1 s make a jump: exactly 1 s gives the first one's 0, and later times start from
  // the second one's 1.
  const std::vector<AutomationPoint> step = {{0, 0}, {1, 0}, {1, 1}, {2, 1}};
  const std::vector<AutomationPoint> late = {{1, 0.3f}, {2, 0.8f}};
  // The pair sits at the length itself. At 1 s the scan still finds the first, 0.25; a millisecond
  // later the hold takes the last listed, 0.75.
  const std::vector<AutomationPoint> twin_end = {{0, 0}, {1, 0.25f}, {1, 0.75f}};
  // Pitch rows read the values as semitones: 12, 0 and -12 become 2, 1 and 0.5. For {0, 1}, {-1,
  // 5} in a loop at 0.5 s, the line from (-1, 5) to (0, 1) falls by 4 per second, so 1.5 s after
  // its start it reaches 5 - 6 = -1.
  const Case cases[] = {
      {"ramp at load", ramp, false, false, 0ms, 0.0f},
      {"ramp after 1 s", ramp, false, false, 1000ms, 0.5f},
      {"ramp at its end", ramp, false, false, 2000ms, 1.0f},
      {"ramp held", ramp, false, false, 9000ms, 1.0f},
      {"looping ramp at 1 s", ramp, true, false, 1000ms, 0.5f},
      {"looping ramp wraps at 2 s", ramp, true, false, 2000ms, 0.0f},
      {"looping ramp at 3 s", ramp, true, false, 3000ms, 0.5f},
      {"before the first point", late, false, false, 500ms, 0.3f},
      {"equal times: the first listed at that time", step, false, false, 1000ms, 0.0f},
      {"just after equal times", step, false, false, 1500ms, 1.0f},
      {"equal times at the length: the first listed", twin_end, false, false, 1000ms, 0.25f},
      {"past the length: the last listed", twin_end, false, false, 1001ms, 0.75f},
      {"pitch start", {{0, 12}, {1, -12}}, false, true, 0ms, 2.0f},
      {"pitch middle", {{0, 12}, {1, -12}}, false, true, 500ms, 1.0f},
      {"pitch end", {{0, 12}, {1, -12}}, false, true, 1000ms, 0.5f},
      {"unsorted points stay in list order", {{2, 1}, {0, 0}}, false, false, 1000ms, 1.0f},
      {"unsorted past the length", {{2, 1}, {0, 0}}, false, false, 2500ms, 0.0f},
      {"single point", {{0.5f, 0.4f}}, false, false, 100ms, 0.4f},
      {"single point looping", {{0.5f, 0.4f}}, true, false, 1700ms, 0.4f},
      {"single point at 0 looping", {{0, 0.4f}}, true, false, 1700ms, 0.4f},
      // Every time at or below 0 with a loop: no wrap; the scan passes every
      // point and runs the line from the last point to the first.
      {"times at or below 0 looping", {{0, 1}, {-1, 5}}, true, false, 500ms, -1.0f},
      {"equal times at or below 0 looping", {{0, 1}, {0, 5}}, true, false, 500ms, 1.0f},
  };
  for (const auto& c : cases) {
    const AutomationEnvelope e = make_automation_envelope(c.points, kT0, c.loop, c.pitch);
    const float v = automation_value(e, kT0 + c.at);
    // Equal times make a span of zero, and a single point at 0 makes a loop length of zero, where
    // a division could give infinity or NaN. This reports that failure apart from a merely wrong
    // value.
    EXPECT_TRUE(std::isfinite(v)) << c.what;
    EXPECT_NEAR(v, c.value, 1e-5) << c.what;
  }
  // The length is the largest time in the list, wherever it stands, and is held at 0 when every
  // time is negative.
  EXPECT_EQ(make_automation_envelope({{-1, 0}, {-2, 0}}, kT0, false, false).length, 0.0f);
  EXPECT_EQ(make_automation_envelope({{3, 0}, {1, 0}}, kT0, false, false).length, 3.0f);
}

TEST(AutomationValue, Cases) {
  AutomationEnvelope env;
  env.start = kT0;
  env.points = {{0.0f, 0.0f}, {1.0f, 1.0f}, {1.0f, 5.0f}, {2.0f, 0.5f}};
  // This envelope is not built by make_automation_envelope, so the length is set by hand to the
  // largest time. The looping row depends on it: 2.5 s wraps to 0.5 s.
  env.length = 2.0f;
  struct Case {
    const char* what;
    bool loop, pitch, enabled;
    std::chrono::milliseconds at;
    float value;
  };
  // At 1.5 s the line starts from the second point listed at 1 s: 5 + 0.5 x (0.5 - 5) = 2.75. The
  // pitch row reads the value 0.5 as half a semitone, hence 0.5 / 12 in the exponent.
  const Case cases[] = {
      {"start", false, false, true, 0ms, 0.0f},
      {"between", false, false, true, 500ms, 0.5f},
      {"equal times give the earlier point", false, false, true, 1000ms, 1.0f},
      {"after equal times", false, false, true, 1500ms, 2.75f},
      {"held after the end", false, false, true, 9000ms, 0.5f},
      {"looping wraps", true, false, true, 2500ms, 0.5f},
      {"pitch", false, true, true, 500ms, std::exp2(0.5f / 12.0f)},
      {"off", false, false, false, 500ms, 1.0f},
      {"before start", false, false, true, -500ms, 0.0f},
  };
  for (const auto& c : cases) {
    AutomationEnvelope e = env;
    e.looping = c.loop;
    e.pitch = c.pitch;
    e.enabled = c.enabled;
    EXPECT_NEAR(automation_value(e, kT0 + c.at), c.value, 1e-5) << c.what;
  }
  // An envelope without points gives the neutral 1, as a disabled one does.
  AutomationEnvelope empty;
  EXPECT_EQ(automation_value(empty, kT0), 1.0f);
}

TEST(Sidechain, CellCreatedOnceAtZero) {
  RwCell<SidechainMap> levels;
  auto a = sidechain_cell(levels, "bus");
  EXPECT_EQ(a->level(), 0.0f);
  a->set_level(0.5f);
  // A second lookup has to return the same cell, not a new one at zero, or a sender and a reader
  // of "bus" would not share a level.
  EXPECT_EQ(sidechain_cell(levels, "bus"), a);
  EXPECT_NE(sidechain_cell(levels, "other"), a);
}

// A round holds one block per sender, and the same sender sending again opens the next. Within a
// round the level is stepped frame by frame through the senders, not through one whole block after
// the other, and the last result is published as level().
TEST(Sidechain, RoundsReplayEverySenderFrameByFrame) {
  SidechainBus bus(0.5f);
  // Their addresses tell the two senders apart; the values play no part.
  int a = 0, b = 0;
  // Frames whose inputs are (|l| + |r|) / 2, capped at 2.
  const float fa[6] = {1.0f, -1.0f, 0.0f, 0.0f, 3.0f, 2.0f};
  const float fb[4] = {0.5f, 0.5f, -1.0f, 0.0f};
  // Worked by hand from the frames above: frame 2 of a is (3 + 2) / 2 = 2.5, capped to 2.
  const float xa[3] = {1.0f, 0.0f, 2.0f};
  const float xb[2] = {0.5f, 0.5f};
  bus.send_block(&a, fa, 3);
  bus.send_block(&b, fb, 2);
  // Interleaved: frame 0 a then b, frame 1 a then b, frame 2 a alone.
  float l = 0.5f;
  float expect[3];
  // The steps run in the same order as in the bus, since the exact comparisons below leave no room
  // for rounding differences.
  for (int k = 0; k < 3; ++k) {
    l = SidechainBus::step(l, xa[k]);
    if (k < 2) l = SidechainBus::step(l, xb[k]);
    expect[k] = l;
  }
  EXPECT_EQ(bus.level(), expect[2]);
  // Passed to each reader call below, it makes them successive reads by one reader.
  std::uint64_t seen = 0;
  auto r = bus.reader(seen);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(r.at(k), expect[k]) << k;
  // Read once: the next reader of the same round gets the published level.
  auto again = bus.reader(seen);
  EXPECT_EQ(again.at(0), bus.level());
  // The same sender again starts the next round from the published level.
  const float fa2[2] = {0.0f, 0.0f};
  bus.send_block(&a, fa2, 1);
  EXPECT_EQ(bus.level(), SidechainBus::step(expect[2], 0.0f));
  auto next = bus.reader(seen);
  EXPECT_EQ(next.at(0), bus.level());
}

// Out-of-range command values are clamped and times go from milliseconds to seconds: threshold 2
// becomes 1, ratio -1 and minimum gain -0.5 become 0, release 250 becomes 0.25 s. An attack of 0
// is raised to 1 ms.
TEST(Sidechain, DuckStateFromCommandValues) {
  auto d = make_duck_state(nullptr, 2.0f, -1.0f, 0.0f, 250.0f, -0.5f, kT0);
  EXPECT_EQ(d->threshold, 1.0f);
  EXPECT_EQ(d->ratio, 0.0f);
  EXPECT_FLOAT_EQ(d->attack, 0.001f);
  EXPECT_FLOAT_EQ(d->release, 0.25f);
  EXPECT_EQ(d->min_gain, 0.0f);
  EXPECT_EQ(d->current.load(), 1.0f);
  // This must be an ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(d->last_update());
  EXPECT_EQ(*d->last_update(), kT0);
  d->set_last_update(std::nullopt);
  EXPECT_FALSE(d->attached());
}

// The block road against the formula, frame by frame: every shape, both
// directions, slow to fast, blocks that start before the origin and ones
// that start on a jump, for several seconds of blocks. (The formula counts
// seconds in single precision, so its own phase steps by up to 2.4e-7 s
// here: fast LFOs differ by that much, 30 Hz by about 5e-5.)
TEST(ModulationBlock, LfoAndTremoloBlocksFollowTheFormula) {
  struct Case {
    LfoShape shape;
    float speed;
    float min, max;
    bool semitones;
  };
  const Case cases[] = {
      {LfoShape::Sine, 0.5f, -1.0f, 1.0f, false},     {LfoShape::Sine, 20.0f, -0.3f, 0.8f, false},
      {LfoShape::Saw, 1.0f, -1.0f, 1.0f, false},      {LfoShape::Saw, 7.3f, 0.0f, 1.0f, false},
      {LfoShape::Square, 1.0f, -1.0f, 1.0f, false},   {LfoShape::Square, 13.0f, -1.0f, 0.5f, false},
      {LfoShape::Triangle, 3.0f, -1.0f, 1.0f, false}, {LfoShape::Triangle, -2.5f, -1.0f, 1.0f, false},
      {LfoShape::Saw, -4.0f, -1.0f, 1.0f, false},     {LfoShape::Sine, -9.0f, -1.0f, 1.0f, false},
      {LfoShape::Sine, 2.0f, -12.0f, 12.0f, true},    {LfoShape::Sine, 30.0f, -1.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    LfoState l = lfo(c.shape, c.min, c.max);
    l.speed = c.speed;
    l.semitones = c.semitones;
    TremoloState t;
    // The tremolo takes the speed of the case but has no shape, so it runs for every row whatever
    // the LFO shape.
    t.start = kT0;
    t.depth = 0.7f;
    t.speed = c.speed;
    t.enabled = true;
    // 4 s of 250-frame blocks from 10 ms before the origin.
    const Instant start = kT0 - 10ms;
    float worst_lfo = 0.0f, worst_trem = 0.0f;
    float out[kModulationBlock];
    // 10 ms are 480 frames, so the first block lies wholly before the origin and the second,
    // frames 250 to 499, crosses it.
    for (std::size_t first = 0; first < 48000 * 4; first += 250) {
      lfo_block(l, start, first, 48000, 250, out);
      for (std::size_t k = 0; k < 250; ++k) {
        // Multiplying before dividing keeps the rounding below 1 ns, and the product peaks near
        // 1.92e14, well inside 64 bits. Deriving each instant from the frame number keeps
        // accumulated error out of the reference.
        const Instant at = start + std::chrono::nanoseconds((first + k) * 1000000000ull / 48000);
        worst_lfo = std::max(worst_lfo, std::fabs(out[k] - lfo_value(l, at)));
      }
      // This overwrites out, so the LFO comparison has to be finished first.
      tremolo_block(t, start, first, 48000, 250, out);
      for (std::size_t k = 0; k < 250; ++k) {
        const Instant at = start + std::chrono::nanoseconds((first + k) * 1000000000ull / 48000);
        worst_trem = std::max(worst_trem, std::fabs(out[k] - tremolo_gain(t, at)));
      }
    }
    // -80 dBFS, on a value range of at most 2 (24 semitones: relative).
    const float scale = c.semitones ? 4.0f : 1.0f;
    EXPECT_LT(worst_lfo, 1e-4f * scale) << static_cast<int>(c.shape) << " at " << c.speed << " Hz";
    EXPECT_LT(worst_trem, 1e-4f) << c.speed << " Hz";
  }
}

TEST(ModulationBlock, SinTurnsOverTurns) {
  float worst = 0.0f;
  for (int i = -200000; i <= 200000; ++i) {
    const float x = static_cast<float>(i) * 1.37e-5f;
    worst = std::max(worst, std::fabs(sin_turns(x) - static_cast<float>(std::sin(6.283185307179586 * x))));
  }
  EXPECT_LT(worst, 1e-6f);
}

}  // namespace
}  // namespace velmora
