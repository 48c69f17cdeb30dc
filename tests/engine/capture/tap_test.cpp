// The inline tap: frame limits, rate conversion to the output rate, errors.
#include "engine/capture/tap.hpp"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "engine/tracks/start_track.hpp"
#include "engine/tracks/track_test_env.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;

// The zero defaults double as the mark of a failed read, since a real file has a format and a
// rate.
struct TapWav {
  std::uint16_t format = 0, channels = 0;
  std::uint32_t rate = 0;
  std::vector<float> samples;
};

// Expects the plain layout with a 16-byte format chunk directly followed by the data chunk: format
// at byte 20, channels at 22, rate at 24, data size at 40, samples from 44. Other layouts would be
// misread.
TapWav read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  TapWav w;
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return w;
  std::memcpy(&w.format, b.data() + 20, 2);
  std::memcpy(&w.channels, b.data() + 22, 2);
  std::memcpy(&w.rate, b.data() + 24, 4);
  std::uint32_t n = 0;
  std::memcpy(&n, b.data() + 40, 4);
  // Takes the smaller of the declared size and the bytes present, so a wrong size field cannot
  // cause a read past the end of the buffer.
  w.samples.resize(std::min<std::size_t>(n, b.size() - 44) / 4);
  if (!w.samples.empty()) std::memcpy(w.samples.data(), b.data() + 44, w.samples.size() * 4);
  return w;
}

TEST(TapLimit, ByTable) {
  // Without a number the limit is 96000 frames, 2 s at 48 kHz. Given numbers are held between 1
  // and 1,000,000.
  EXPECT_EQ(tap_frame_limit(std::nullopt), 96000u);
  EXPECT_EQ(tap_frame_limit(0), 1u);
  EXPECT_EQ(tap_frame_limit(5), 5u);
  EXPECT_EQ(tap_frame_limit(5'000'000), 1'000'000u);
}

class TapTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  // Starts a track and returns the start reply; the track is still playing when a test goes on to
  // tap it.
  std::string play(const std::string& name, const std::string& file) {
    StartTrackArgs a;
    a.play.name = name;
    a.play.file = file;
    return env.run(start_track(env.engine, std::move(a)));
  }
};

TEST_F(TapTest, NoTracksWritesAnEmptyFile) {
  const std::string path = (env.dir / "empty.wav").string();
  // With no track the length is 0, although the default limit would allow 96000 frames. The file
  // still gets a full header.
  EXPECT_EQ(cmd_tap(path, std::nullopt, *env.engine), "OK: tap wrote 0 frames to " + path + " (sr=48000)");
  const TapWav w = read_wav(path);
  // Format 3 is IEEE float in a WAV header.
  EXPECT_EQ(w.format, 3);
  EXPECT_EQ(w.channels, 2);
  EXPECT_EQ(w.rate, 48000u);
  EXPECT_TRUE(w.samples.empty());
}

TEST_F(TapTest, LongestTrackSetsTheLengthAndShorterOnesLeaveSilence) {
  ASSERT_EQ(play("long", env.write_tone("long.wav", 0.1, 48000, 2, 0.25f)), "OK: play 'long' started");
  ASSERT_EQ(play("short", env.write_tone("short.wav", 0.05, 48000, 2, 0.25f)), "OK: play 'short' started");
  const std::string path = (env.dir / "tap.wav").string();
  // 0.1 s at 48 kHz is 4800 frames, well under the limit of 100000, so the longer track decides
  // the length.
  EXPECT_EQ(cmd_tap(path, 100000, *env.engine), "OK: tap wrote 4800 frames to " + path + " (sr=48000)");
  const TapWav w = read_wav(path);
  ASSERT_EQ(w.samples.size(), 9600u);
  // Both tracks sound in the first half (sum of two equal sines), one after.
  float first = 0, second = 0;
  // Both windows keep clear of the edges: the short track ends at frame 2400, between them. Two
  // equal tones in phase add up to 0.5, and one alone gives 0.25.
  for (std::size_t i = 1000; i < 2000; ++i) first = std::max(first, std::fabs(w.samples[2 * i]));
  for (std::size_t i = 3000; i < 4000; ++i) second = std::max(second, std::fabs(w.samples[2 * i]));
  EXPECT_NEAR(first, 0.5f, 0.02f);
  EXPECT_NEAR(second, 0.25f, 0.02f);
  EXPECT_EQ(cmd_tap(path, 0, *env.engine), "OK: tap wrote 1 frames to " + path + " (sr=48000)");
}

TEST_F(TapTest, TracksOfOtherRatesAreConvertedToTheOutputRate) {
  // Half a second is 22050 frames at 44100 Hz and 24000 at the output rate, so the frame count
  // already shows the conversion.
  ASSERT_EQ(play("r44", env.write_tone("a.wav", 0.5, 44100, 2, 0.3f, 1000.0)), "OK: play 'r44' started");
  const std::string path = (env.dir / "rate.wav").string();
  EXPECT_EQ(cmd_tap(path, 24000, *env.engine), "OK: tap wrote 24000 frames to " + path + " (sr=48000)");
  const TapWav w = read_wav(path);
  ASSERT_EQ(w.samples.size(), 48000u);
  // The 1 kHz tone keeps its frequency at 48 kHz: count rising zero crossings.
  int crossings = 0;
  // Odd indices are the right channel; starting at 2001 compares frame 1000 with frame 999.
  // Without conversion the tone would sound at about 1088 Hz and give some 249 crossings, far
  // outside the tolerance.
  for (std::size_t i = 2001; i < 2 * 12000; i += 2)
    if (w.samples[i - 2] < 0.0f && w.samples[i] >= 0.0f) ++crossings;
  // (12000 - 1000) frames at 48 kHz = 229 ms: about 229 cycles.
  EXPECT_NEAR(crossings, 229, 3);
  float peak = 0;
  for (std::size_t i = 4000; i < 20000; ++i) peak = std::max(peak, std::fabs(w.samples[i]));
  EXPECT_NEAR(peak, 0.3f, 0.02f);
}

TEST_F(TapTest, AFileThatCannotBeWrittenIsAnError) {
  // Two parent directories are missing, and the tap does not create them.
  const std::string path = (env.dir / "no" / "such" / "dir.wav").string();
  EXPECT_EQ(cmd_tap(path, 10, *env.engine),
            "Error: tap failed to write '" + path + "': No such file or directory (os error 2)");
}

TEST_F(TapTest, TheTapDoesNotMoveTheTracksOwnCursor) {
  ASSERT_EQ(play("c", env.write_tone("c.wav", 5.0)), "OK: play 'c' started");
  auto t = env.track("c");
  // Playback is running, so the cursor can move between the two reads. That is why the check is an
  // upper bound and not equality.
  const std::uint64_t before = t->cursor->load();
  (void)cmd_tap((env.dir / "c.wav.tap").string(), 96000, *env.engine);
  // The track's own playback goes on at real time; the tap's 2 s render
  // does not show up in its cursor.
  EXPECT_LT(t->cursor->load(), before + 2 * 48000);
}

}  // namespace
}  // namespace velmora
