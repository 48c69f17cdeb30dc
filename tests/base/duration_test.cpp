// The one saturating conversion of outside seconds and milliseconds.
#include "base/duration.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using std::chrono::nanoseconds;
// Built with the same double product and cast that the saturated rows rely on, so they compare for
// exact equality.
const nanoseconds kCap = nanoseconds(static_cast<std::int64_t>(kMaxDurationSeconds * 1e9));

// Negative input and NaN give zero, and anything too large gives the cap, infinity included.
// 2.5e-10 seconds is a quarter of a nanosecond and comes out as 0.
TEST(SecondsToDuration, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    nanoseconds out;
  } cases[] = {
      {0.0, nanoseconds(0)},
      {-0.0, nanoseconds(0)},
      {1.0, nanoseconds(1'000'000'000)},
      {0.5, nanoseconds(500'000'000)},
      {0.001, nanoseconds(1'000'000)},
      {1e-9, nanoseconds(1)},
      {2.5e-10, nanoseconds(0)},
      {-1.0, nanoseconds(0)},
      {-1e300, nanoseconds(0)},
      {-inf, nanoseconds(0)},
      {std::nan(""), nanoseconds(0)},
      {inf, kCap},
      {1e300, kCap},
      {1e12, kCap},
      {kMaxDurationSeconds, kCap},
      {86400.0, nanoseconds(86400LL * 1'000'000'000)},
  };
  for (auto& c : cases) EXPECT_EQ(seconds_to_duration(c.in), c.out) << "seconds " << c.in;
}

// The same rules with milliseconds as the unit: 0.25 ms is 250,000 ns.
TEST(MillisToDuration, FloatTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    nanoseconds out;
  } cases[] = {
      {0.0, nanoseconds(0)},
      {1.0, nanoseconds(1'000'000)},
      {1500.0, nanoseconds(1'500'000'000)},
      {0.25, nanoseconds(250'000)},
      {-5.0, nanoseconds(0)},
      {std::nan(""), nanoseconds(0)},
      {inf, kCap},
      {1e300, kCap},
      {-inf, nanoseconds(0)},
  };
  for (auto& c : cases) EXPECT_EQ(millis_to_duration(c.in), c.out) << "millis " << c.in;
}

// The largest 64-bit value would be -1 if taken as signed, so it shows that the range is checked
// before any conversion. The last row would be 9.3e21 ns, while int64 ends near 9.2e18.
TEST(MillisToDuration, IntegerTable) {
  struct Case {
    std::uint64_t in;
    nanoseconds out;
  } cases[] = {
      {0, nanoseconds(0)},
      {1, nanoseconds(1'000'000)},
      {5000, nanoseconds(5'000'000'000)},
      {std::numeric_limits<std::uint64_t>::max(), kCap},
      {static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), kCap},
      {9'300'000'000'000'000ull, kCap},  // would overflow int64 nanoseconds
  };
  for (auto& c : cases) EXPECT_EQ(millis_to_duration(c.in), c.out) << "millis " << c.in;
}

TEST(Durations, NeverNegativeAndMonotonic) {
  nanoseconds last(0);
  // Steps of 0.5 carry the sweep from -10 through zero up to 1, which multiplying could not do;
  // from there a factor of 3.7 (1, 3.7, 13.69 and so on) reaches the capped range in few steps.
  for (double s = -10.0; s < 1e13; s = s < 1 ? s + 0.5 : s * 3.7) {
    auto d = seconds_to_duration(s);
    EXPECT_GE(d.count(), 0) << s;
    EXPECT_GE(d, last) << s;
    last = d;
  }
}

// Unlike the conversions above, negative, infinite and NaN input give no duration at all instead
// of zero or the cap. The largest finite float still gives one, longer than a year.
TEST(PlayDuration, Saturates) {
  EXPECT_FALSE(play_duration(std::nullopt));
  EXPECT_FALSE(play_duration(-1.0f));
  EXPECT_FALSE(play_duration(std::numeric_limits<float>::infinity()));
  EXPECT_FALSE(play_duration(std::numeric_limits<float>::quiet_NaN()));
  EXPECT_EQ(play_duration(1.5f), std::chrono::milliseconds(1500));
  ASSERT_TRUE(play_duration(std::numeric_limits<float>::max()));
  EXPECT_GT(*play_duration(std::numeric_limits<float>::max()), std::chrono::hours(24 * 365));
}

}  // namespace
}  // namespace velmora
