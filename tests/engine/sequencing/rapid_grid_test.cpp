// The timing pieces of rapid fire: delays and their floor, sleep slices,
// skipped grid points, the tie's hold-back, the grid anchor, shot sources
// that start at their output frame (on a mixer rendered by hand) and the
// limit of sounding shots.
#include "engine/sequencing/rapid_grid.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/duration.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(RapidGrid, DelaysHaveAFloorAndACap) {
  struct Case {
    float seconds;
    nanoseconds expect;
  };
  const Case cases[] = {
      {0.1f, nanoseconds(std::llround(0.1f * 1e9))},
      {0.0f, 1ms},
      {-2.0f, 1ms},
      {std::numeric_limits<float>::quiet_NaN(), 1ms},
      {0.0004f, 1ms},
      {0.002f, nanoseconds(std::llround(0.002f * 1e9))},
      {1e20f, seconds_to_duration(kMaxDurationSeconds)},
      {std::numeric_limits<float>::infinity(), seconds_to_duration(kMaxDurationSeconds)},
  };
  for (const Case& c : cases) EXPECT_EQ(rapid_delay(c.seconds), c.expect) << c.seconds;
}

TEST(RapidGrid, SleepsComeInSlicesOfAtMostOneSecond) {
  const Instant now = std::chrono::steady_clock::now();
  EXPECT_EQ(rapid_sleep_slice(now, now + 300ms), nanoseconds(300ms));
  EXPECT_EQ(rapid_sleep_slice(now, now + 5s), nanoseconds(1s));
  EXPECT_EQ(rapid_sleep_slice(now, now + seconds_to_duration(1e20)), nanoseconds(1s)) << "a huge delay still wakes";
  EXPECT_EQ(rapid_sleep_slice(now, now), nanoseconds(0));
  EXPECT_EQ(rapid_sleep_slice(now, now - 1s), nanoseconds(0));
}

TEST(RapidGrid, GridPointsMoreThanOneStepPastAreSkipped) {
  const Instant t0 = std::chrono::steady_clock::now();
  struct Case {
    nanoseconds late;  // how far now is past the due point
    std::size_t skipped;
    nanoseconds due_after;  // the due point after skipping, from t0
  };
  const Case cases[] = {
      {-5ms, 0, 0ms},     // early
      {40ms, 0, 0ms},     // late, within one step: fired late
      {100ms, 0, 0ms},    // exactly one step: still fired
      {101ms, 1, 100ms},  // the next point is within one step
      {350ms, 3, 300ms},
  };
  for (const Case& c : cases) {
    Instant due = t0;
    EXPECT_EQ(rapid_skip_missed(due, 100ms, t0 + c.late), c.skipped) << c.late.count();
    EXPECT_EQ(due - t0, c.due_after) << c.late.count();
    EXPECT_LE((t0 + c.late) - due, nanoseconds(100ms));
  }
}

TEST(RapidGrid, TheTieHoldsBackWhileSuspendedAndWhileLingering) {
  const Instant now = std::chrono::steady_clock::now();
  auto tie = [](bool suspended, std::optional<Instant> rearm, std::optional<float> linger) {
    TieLink t;
    t.suspended = suspended;
    t.last_rearm = rearm;
    t.linger_ms = linger;
    return std::optional<TieLink>(t);
  };
  struct Case {
    std::optional<TieLink> tie;
    bool hold;
    const char* what;
  };
  const Case cases[] = {
      {std::nullopt, false, "no tie"},
      {tie(false, std::nullopt, std::nullopt), false, "an armed tie"},
      {tie(true, std::nullopt, std::nullopt), true, "suspended"},
      {tie(false, now - 100ms, 500.0f), true, "100 ms into a 500 ms linger"},
      {tie(false, now - 499ms, 500.0f), true, "just inside the linger"},
      {tie(false, now - 600ms, 500.0f), false, "after the linger"},
      {tie(false, now + 1s, 500.0f), true, "a re-arm in the future counts as now"},
      {tie(false, now - 100ms, std::nullopt), false, "a re-arm without a linger"},
      {tie(false, std::nullopt, 500.0f), false, "a linger without a re-arm"},
  };
  for (const Case& c : cases) EXPECT_EQ(rapid_tie_holds_back(c.tie, now), c.hold) << c.what;
}

TEST(RapidGrid, AnchorAndGridFrames) {
  GridAnchor a;
  EXPECT_FALSE(a.get());
  EXPECT_TRUE(a.try_set(1'000'000'000, 4800));
  EXPECT_FALSE(a.try_set(2'000'000'000, 9600)) << "written once";
  ASSERT_TRUE(a.get());
  EXPECT_EQ(a.get()->frame, 4800u);
  const GridAnchor::Point p = *a.get();
  EXPECT_EQ(grid_frame(p, 1'100'000'000, 48000), 4800u + 4800u);
  EXPECT_EQ(grid_frame(p, 1'000'020'833, 48000), 4801u);  // rounded to the nearest frame
  EXPECT_EQ(grid_frame(p, 0, 48000), 0u) << "before frame 0";
  // 1200 shots 50 ms apart land exactly 2400 frames apart: no drift.
  std::int64_t due = p.at_ns;
  for (int i = 0; i < 1200; ++i) due += 50'000'000;
  EXPECT_EQ(grid_frame(p, due, 48000), 4800u + 1200u * 2400u);
}

// A stereo source of constant value that counts the frames it gave.
class Constant final : public audio::Source {
 public:
  explicit Constant(std::size_t frames, float value = 0.5f) : left_(frames), value_(value) {}
  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return 48000; }
  std::size_t render(float* out, std::size_t frames) override {
    const std::size_t n = std::min(frames, left_);
    for (std::size_t i = 0; i < 2 * n; ++i) out[i] = value_;
    left_ -= n;
    return n;
  }

 private:
  std::size_t left_;
  float value_;
};

// The first frame of a rendered stretch that is not silent.
std::optional<std::size_t> first_sound(const std::vector<float>& stereo) {
  for (std::size_t i = 0; i < stereo.size() / 2; ++i)
    if (stereo[2 * i] != 0.0f) return i;
  return std::nullopt;
}

std::vector<float> render(audio::Mixer& m, std::size_t blocks, std::size_t block = 128) {
  std::vector<float> all, one(2 * block);
  for (std::size_t b = 0; b < blocks; ++b) {
    m.render(one.data(), block);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

TEST(RapidGrid, AShotStartsAtItsTargetFrame) {
  audio::Mixer m(48000);
  render(m, 4);  // 512 frames rendered
  struct Case {
    std::optional<std::uint64_t> target;
    std::size_t expect;  // first sounding frame of the next render
  };
  // Targets ahead of the mixer start there (inside a block or blocks
  // later); a target already passed, or none, starts at once.
  for (const Case& c : {Case{512 + 77, 77}, Case{512 + 300, 300}, Case{100, 0}, Case{std::nullopt, 0}}) {
    audio::Mixer mixer(48000);
    render(mixer, 4);
    auto anchor = std::make_shared<GridAnchor>();
    auto source = std::make_unique<OnsetSource>(std::make_unique<Constant>(1000), mixer.render_clock(), c.target, 1.0,
                                                anchor, 123);
    OnsetSource* raw = source.get();
    auto sink = mixer.add_sink();
    sink->append(std::move(source));
    const auto out = render(mixer, 4);
    EXPECT_EQ(first_sound(out), c.expect) << c.target.value_or(0);
    ASSERT_TRUE(raw->onset_frame());
    EXPECT_EQ(*raw->onset_frame(), 512 + c.expect);
    // Only a shot that started at once sets the grid's anchor, at its onset.
    EXPECT_EQ(anchor->get().has_value(), !c.target.has_value());
    if (!c.target) {
      EXPECT_EQ(anchor->get()->frame, 512u);
    }
  }
  // A source at another rate (or speed) waits the same output time.
  audio::Mixer mixer(48000);
  render(mixer, 1);
  auto sink = mixer.add_sink();
  sink->set_speed(2.0f);
  sink->append(std::make_unique<OnsetSource>(std::make_unique<Constant>(4000), mixer.render_clock(), 128 + 200, 2.0,
                                             nullptr, 0));
  EXPECT_EQ(first_sound(render(mixer, 4)), 200u);
}

TEST(RapidGrid, DueFramesFollowTheAnchorWhileItIsInTime) {
  audio::Mixer m(48000);
  GridAnchor anchor;
  EXPECT_FALSE(rapid_due_frame(anchor, *m.render_clock(), 0, 48000, 128, 100ms)) << "nothing rendered yet";
  render(m, 40);
  const audio::RenderClock::Reading r = *m.render_clock()->read();
  const std::int64_t f = 39 * 128;
  EXPECT_EQ(r.frames, static_cast<std::uint64_t>(f));
  // Without an anchor: from the clock, which then anchors the grid.
  const std::int64_t due = r.at_ns + 50'000'000;
  const std::uint64_t by_clock = static_cast<std::uint64_t>(f + 2400);
  EXPECT_EQ(rapid_due_frame(anchor, *m.render_clock(), due, 48000, 128, 100ms), by_clock);
  ASSERT_TRUE(anchor.get());
  struct Case {
    std::int64_t anchor_frame;  // the anchor's frame at the clock's instant
    bool kept;
    const char* what;
  };
  const Case cases[] = {
      {f + 96, true, "2 ms after the clock"},
      {f - 480, true, "10 ms before the clock, its frame still ahead of the mixer"},
      {f + 4800, true, "100 ms after the clock: the output lags, the grid holds"},
      {f - 2400, false, "the frame is already rendered: the output got ahead"},
      {f - 2400 + 100, false, "less than a block ahead of the mixer"},
      {f + 4800 + 48, false, "the output lags by more than 100 ms"},
  };
  for (const Case& c : cases) {
    GridAnchor a;
    a.try_set(r.at_ns, static_cast<std::uint64_t>(c.anchor_frame));
    const std::uint64_t expect = c.kept ? static_cast<std::uint64_t>(c.anchor_frame + 2400) : by_clock;
    EXPECT_EQ(rapid_due_frame(a, *m.render_clock(), due, 48000, 128, 100ms), expect) << c.what;
    EXPECT_EQ(grid_frame(*a.get(), due, 48000), expect) << c.what << ": the grid goes on from there";
  }
}

}  // namespace
}  // namespace velmora
