/*
 * Checks two pure functions against tables of cases: the value of a timed ramp at a given instant,
 * and whether a name matches an optional pattern. Fixed instants replace the clock, so results
 * don't depend on when the test runs.
 */
#include <chrono>
#include <cmath>

#include <gtest/gtest.h>

#include "engine/tracks/name_pattern.hpp"
#include "engine/tracks/timed_ramp.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
const Instant kT0 = Instant(std::chrono::seconds(100));

TEST(TimedRamp, ValueAtInstants) {
  struct Case {
    const char* what;
    TimedRamp ramp;
    std::chrono::milliseconds at;
    float value;
  };
  const TimedRamp lin{kT0, 0.0f, 1.0f, 2.0f, static_cast<std::uint8_t>(RampCurve::Linear)};
  const TimedRamp eq{kT0, 0.0f, 1.0f, 2.0f, static_cast<std::uint8_t>(RampCurve::EqualPower)};
  // Falls from 1 to 0, so a quarter of the way (500 of 2000 ms) gives 0.75; an equal-power curve
  // would differ there.
  const TimedRamp unset{kT0, 1.0f, 0.0f, 2.0f, static_cast<std::uint8_t>(RampCurve::Unset)};
  const Case cases[] = {
      {"linear start", lin, 0ms, 0.0f},
      {"linear half", lin, 1000ms, 0.5f},
      {"linear end", lin, 2000ms, 1.0f},
      {"linear past", lin, 5000ms, 1.0f},
      {"before start counts as 0", lin, -1000ms, 0.0f},
      {"equal power half", eq, 1000ms, std::sin(0.5f * 1.5707964f)},
      {"unset is linear", unset, 500ms, 0.75f},
      {"idle gives target", TimedRamp{std::nullopt, 0.2f, 0.7f, 2.0f, 0}, 0ms, 0.7f},
      {"zero length gives target", TimedRamp{kT0, 0.2f, 0.7f, 0.0f, 0}, 0ms, 0.7f},
      {"NaN length gives target", TimedRamp{kT0, 0.2f, 0.7f, NAN, 0}, 10ms, 0.7f},
  };
  for (const auto& c : cases) EXPECT_NEAR(timed_ramp_value(c.ramp, kT0 + c.at), c.value, 1e-6) << c.what;
  EXPECT_TRUE(timed_ramp_running(lin, kT0 + 1s));
  // The end instant itself no longer counts as running, though the value there is already the
  // target.
  EXPECT_FALSE(timed_ramp_running(lin, kT0 + 2s));
  EXPECT_FALSE(timed_ramp_running(TimedRamp{}, kT0));
}

TEST(NameMatchesPattern, Cases) {
  struct Case {
    const char* name;
    std::optional<std::string> pattern;
    bool match;
  };
  // The "a*b" rows fit dropping the star and comparing "ab" as a prefix: "abc" begins with it,
  // "acb" doesn't. A shell glob would decide both the other way.
  const Case cases[] = {
      {"anything", std::nullopt, true},
      {"ambient", "amb*", true},
      {"abc", "a*b", true},
      {"acb", "a*b", false},
      {"amb", "amb", true},
      {"ambient", "amb", false},
      {"x", "*", true},
      {"", "*", true},
      {"Amb", "amb*", false},
      {"", std::string(""), true},
      {"a", std::string(""), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(name_matches_pattern(c.name, c.pattern), c.match) << c.name << " / " << c.pattern.value_or("(none)");
}

}  // namespace
}  // namespace velmora
