// Time-stretch and formant shift through the socket, heard on the null
// sink's monitor: the vocoder runs on the decoded clip before it plays, so
// the recording carries the new duration and pitch.
#include <cmath>

#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

double cents(double f, double ref) { return 1200.0 * std::log2(f / ref); }

TEST_F(PlayE2E, TimeStretchLengthensTheToneAndKeepsItsPitch) {
  const auto file = tone("s.wav", 440.0, 2.0, 0.5);
  std::string reply;
  auto x =
      record([&] { reply = req("{\"action\":\"play\",\"name\":\"s\",\"file\":" + q(file) + ",\"time_stretch\":1.5}"); },
             3800ms);
  EXPECT_EQ(reply, "OK: play 's' started");
  ASSERT_GT(x.size(), 2u * 48000u);
  EXPECT_NEAR(sounding_seconds(x), 3.0, 0.03);
  const auto mid = slice(x, 0.3, 2.7);
  EXPECT_NEAR(cents(dominant_frequency(mid, 48000, 400.0, 480.0, 0.05), 440.0), 0.0, 2.0);
  EXPECT_NEAR(peak(mid), 0.5, 0.06);
}

TEST_F(PlayE2E, FormantShiftRaisesThePitchAndKeepsTheLength) {
  const auto file = tone("f.wav", 440.0, 2.0, 0.5);
  std::string reply;
  auto x = record(
      [&] {
        reply = req("{\"action\":\"play\",\"name\":\"f\",\"file\":" + q(file) + ",\"pitch\":12,\"formant\":true}");
      },
      2800ms);
  EXPECT_EQ(reply, "OK: play 'f' started");
  ASSERT_GT(x.size(), 48000u);
  EXPECT_NEAR(sounding_seconds(x), 2.0, 0.03);
  const auto mid = slice(x, 0.3, 1.7);
  EXPECT_NEAR(cents(dominant_frequency(mid, 48000, 800.0, 960.0, 0.1), 880.0), 0.0, 5.0);
  // Nothing of the original pitch is left, and the level holds.
  EXPECT_LT(goertzel_power(mid, 48000, 440.0), 0.01 * goertzel_power(mid, 48000, 880.0));
  EXPECT_NEAR(peak(mid), 0.5, 0.06);
}

}  // namespace
}  // namespace velmora::test
