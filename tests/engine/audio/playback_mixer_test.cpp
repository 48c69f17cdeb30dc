// The mixer, sinks and sources, rendered offline (no device).
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "audio_test_sources.hpp"
#include "engine/audio/playback.hpp"

namespace velmora::audio {
namespace {

using namespace velmora::audio::testing;
using namespace std::chrono_literals;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

using audio::testing::wait_until;

// One sink per index: `values[i]` is played at `volumes[i]`, so both vectors need the same length.
struct SumCase {
  std::vector<float> values;
  std::vector<float> volumes;
  friend void PrintTo(const SumCase& c, std::ostream* os) {
    *os << "sinks";
    for (std::size_t i = 0; i < c.values.size(); ++i) *os << " " << c.values[i] << "x" << c.volumes[i];
  }
};

class MixerSum : public ::testing::TestWithParam<SumCase> {};

// The expected level is the plain sum of value times volume. For {0.5, 0.25} at volumes {0.5, 2}
// that is 0.25 + 0.5 = 0.75 in every sample, and volumes {-1, 1} give -0.25.
TEST_P(MixerSum, SumsEverySinkScaledByItsVolume) {
  const SumCase& c = GetParam();
  Mixer mixer(48000);
  std::vector<std::shared_ptr<Sink>> sinks;
  float expected = 0;
  for (std::size_t i = 0; i < c.values.size(); ++i) {
    auto sink = mixer.add_sink();
    sink->set_volume(c.volumes[i]);
    sink->append(std::make_unique<ConstantSource>(c.values[i]));
    // A NaN or infinite volume must count as 0; multiplied in, it would spoil the sum for the
    // other sinks as well.
    if (std::isfinite(c.volumes[i])) expected += c.values[i] * c.volumes[i];
    // Dropping the last handle stops a sink, so the handles are kept until the rendering is done.
    sinks.push_back(sink);
  }
  auto out = render_frames(mixer, 1024);
  for (std::size_t i = 0; i < out.size(); ++i) ASSERT_FLOAT_EQ(out[i], expected) << "sample " << i;
  // Muted sinks still count as active: volume does not decide whether a sink is kept.
  EXPECT_EQ(mixer.active_sinks(), c.values.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerSum,
                         ::testing::Values(SumCase{{}, {}},                                  // nothing: silence
                                           SumCase{{0.25f}, {1.0f}},                         // one sink as is
                                           SumCase{{0.25f, 0.5f}, {1.0f, 1.0f}},             // plain sum
                                           SumCase{{0.5f, 0.5f, 0.5f}, {1.0f, 1.0f, 1.0f}},  // sum above 1 kept
                                           SumCase{{0.5f, 0.25f}, {0.5f, 2.0f}},             // volumes scale
                                           SumCase{{0.5f, 0.25f}, {0.0f, 1.0f}},             // volume 0 mutes
                                           SumCase{{0.5f, 0.25f}, {-1.0f, 1.0f}},            // negative inverts
                                           SumCase{{0.5f, 0.25f}, {kNaN, 1.0f}},             // NaN volume mutes
                                           SumCase{{0.5f, 0.25f}, {kInf, 1.0f}}));           // inf volume mutes

// Source and output rates are equal and speed and volume are untouched, so the comparison is
// exact, with no tolerance. The source ends on a block boundary after 30 blocks of 100 frames, and
// the extra block must be pure silence.
TEST(Mixer, RatioOnePassesSamplesBitForBit) {
  Mixer mixer(48000);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> samples(2 * 3000);
  for (float& s : samples) s = d(rng);
  auto sink = mixer.add_sink();
  sink->append(std::make_unique<BufferSource>(samples, 2, 48000));
  auto out = render_frames(mixer, 3000 + 100, 100);
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(out[i], samples[i]) << "sample " << i;
  for (std::size_t i = samples.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f);
}

TEST(Mixer, QueuedSourcesPlayBackToBackInOrder) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  // Lengths that end inside blocks, so a source change happens mid-block.
  const std::vector<std::pair<float, std::size_t>> parts = {{0.1f, 300}, {0.2f, 1}, {0.3f, 700}, {0.4f, 129}};
  // The four parts cover frames 0-299, 300, 301-1000 and 1001-1129, 1130 in total. With blocks of
  // 256, the second block holds the end of the first part, the whole one-frame part and the start
  // of the third.
  std::size_t total = 0;
  for (auto [v, n] : parts) {
    sink->append(std::make_unique<ConstantSource>(v, 2, 48000, n));
    total += n;
  }
  EXPECT_EQ(sink->len(), parts.size());
  auto out = render_frames(mixer, total + 256);
  std::size_t frame = 0;
  for (auto [v, n] : parts)
    for (std::size_t i = 0; i < n; ++i, ++frame) {
      ASSERT_FLOAT_EQ(out[frame * 2], v) << "frame " << frame;
      ASSERT_FLOAT_EQ(out[frame * 2 + 1], v) << "frame " << frame;
    }
  for (; frame < total + 256; ++frame) ASSERT_EQ(out[frame * 2], 0.0f);
  EXPECT_EQ(sink->len(), 0u);
}

// Each source fills one block exactly. The count must drop in the block that plays a source's last
// frame, not in the next one when the mixer would find it empty, so it goes 3, 2, 1, 0.
TEST(Mixer, QueueLengthCountsQueuedAndPlayingSources) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  sink->append(std::make_unique<ConstantSource>(0.1f, 2, 48000, 256));
  sink->append(std::make_unique<ConstantSource>(0.2f, 2, 48000, 256));
  sink->append(std::make_unique<ConstantSource>(0.3f, 2, 48000, 256));
  std::vector<float> block(512);
  EXPECT_EQ(sink->len(), 3u);
  mixer.render(block.data(), 256);
  EXPECT_EQ(sink->len(), 2u);
  mixer.render(block.data(), 256);
  EXPECT_EQ(sink->len(), 1u);
  mixer.render(block.data(), 256);
  EXPECT_EQ(sink->len(), 0u);
  EXPECT_TRUE(sink->empty());
}

TEST(Mixer, PauseOutputsSilenceWithoutPullingAndResumesWhereItWas) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  auto ramp = std::make_unique<RampSource>();
  // The sink takes ownership of the source; this pointer stays good because the ramp never ends
  // and the sink is never stopped.
  RampSource* r = ramp.get();
  sink->append(std::move(ramp));
  auto first = render_frames(mixer, 512);
  // Read back rather than taken to be 512, because the mixer may pull a little ahead of what it
  // has played.
  const std::size_t pulled = r->pulled();
  // Left sample of the last frame rendered. The ramp's value is its frame number, so the first
  // frame after the pause must be exactly one higher; a skipped or repeated frame would show.
  const float last = first[511 * 2];
  sink->pause();
  EXPECT_TRUE(sink->is_paused());
  auto paused = render_frames(mixer, 1024);
  for (float s : paused) ASSERT_EQ(s, 0.0f);
  EXPECT_EQ(r->pulled(), pulled);
  EXPECT_EQ(sink->len(), 1u);
  sink->play();
  auto resumed = render_frames(mixer, 256);
  EXPECT_EQ(resumed[0], last + 1.0f);
  for (std::size_t i = 1; i < 256; ++i) ASSERT_EQ(resumed[i * 2], resumed[(i - 1) * 2] + 1.0f);
}

TEST(Mixer, StopEndsCurrentAndQueuedSourcesAtOnce) {
  Lifetimes life;
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  // A frame count of 0 makes the sources endless, so nothing but stop() can end them.
  for (int i = 0; i < 3; ++i) sink->append(std::make_unique<ConstantSource>(0.5f, 2, 48000, 0, &life));
  render_frames(mixer, 256);
  sink->stop();
  EXPECT_TRUE(sink->is_stopped());
  EXPECT_EQ(sink->len(), 0u);  // before the audio thread has seen it
  auto out = render_frames(mixer, 512);
  for (float s : out) ASSERT_EQ(s, 0.0f);
  // Sources are not freed inside the render call, so their end is waited for rather than checked
  // at once.
  ASSERT_TRUE(wait_until([&] { return life.alive == 0; }, 2000ms));
  EXPECT_EQ(life.freed, 3);
  // The handle is still held, and a stopped sink is given up only when its handle goes.
  EXPECT_EQ(mixer.active_sinks(), 1u);  // the sink itself stays usable
}

TEST(Mixer, AppendAfterStopDiscardsTheOldQueueAndPlaysWithoutWaiting) {
  Lifetimes life;
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  sink->append(std::make_unique<ConstantSource>(0.5f, 2, 48000, 0, &life));
  sink->append(std::make_unique<ConstantSource>(0.6f, 2, 48000, 0, &life));
  // Stop and append before the audio thread ran at all: the old sources must
  // still be dropped, the new one plays.
  sink->stop();
  sink->append(std::make_unique<ConstantSource>(0.25f));
  // Appending lifts the stop, and the length counts the new source alone, although the two old
  // ones have not been discarded by a render yet.
  EXPECT_FALSE(sink->is_stopped());
  EXPECT_EQ(sink->len(), 1u);
  auto out = render_frames(mixer, 256);
  // The very first sample is already the new source: neither old value, 0.5 or 0.6, may leak into
  // the block.
  for (float s : out) ASSERT_FLOAT_EQ(s, 0.25f);
  ASSERT_TRUE(wait_until([&] { return life.alive == 0; }, 2000ms));
}

TEST(Mixer, DroppingTheLastHandleStopsTheSinkAndFreesOffTheAudioThread) {
  Lifetimes life;
  auto mixer = std::make_shared<Mixer>(48000);
  auto keep = mixer->add_sink();
  keep->append(std::make_unique<ConstantSource>(0.25f));
  auto sink = mixer->add_sink();
  sink->append(std::make_unique<ConstantSource>(0.5f, 2, 48000, 0, &life));
  sink->append(std::make_unique<ConstantSource>(0.5f, 2, 48000, 0, &life));

  std::thread::id audio_thread;
  // Renders on a thread of its own, so that the freeing thread can be told apart from the one that
  // renders. The join makes `audio_thread` and `out` readable here.
  auto render_on_thread = [&](std::size_t frames) {
    std::vector<float> out(frames * 2);
    std::thread t([&] {
      audio_thread = std::this_thread::get_id();
      mixer->render(out.data(), frames);
    });
    t.join();
    return out;
  };
  auto before = render_on_thread(256);
  // 0.25 from the kept sink plus 0.5 from the first source of the other; its second source only
  // waits in the queue.
  EXPECT_FLOAT_EQ(before[0], 0.75f);
  EXPECT_EQ(mixer->active_sinks(), 2u);
  // `sink` is the only handle, so this alone must silence the sink from the next block on and take
  // it out of the mixer.
  sink.reset();
  auto after = render_on_thread(256);
  for (float s : after) ASSERT_FLOAT_EQ(s, 0.25f);
  EXPECT_EQ(mixer->active_sinks(), 1u);
  ASSERT_TRUE(wait_until([&] { return life.alive == 0; }, 2000ms));
  // A source records its thread under this lock before it lowers `alive`, so once the count is 0
  // the lock gives the thread of the last freeing.
  std::lock_guard lock(life.mu);
  EXPECT_NE(life.last_freed_on, audio_thread);
}

TEST(Mixer, EndedSourcesAreFreedOffTheAudioThread) {
  Lifetimes life;
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  // 100 frames end inside the first block, so the source runs out while the audio thread is
  // rendering, the moment at which a free there would be most likely.
  sink->append(std::make_unique<ConstantSource>(0.5f, 2, 48000, 100, &life));
  std::thread::id audio_thread;
  std::thread t([&] {
    audio_thread = std::this_thread::get_id();
    render_frames(mixer, 512);
  });
  t.join();
  ASSERT_TRUE(wait_until([&] { return life.alive == 0; }, 2000ms));
  std::lock_guard lock(life.mu);
  EXPECT_NE(life.last_freed_on, audio_thread);
}

// A tone of `tone` Hz stored at `source_rate` and played at `speed` should be heard at `tone *
// speed`.
struct RateCase {
  unsigned source_rate;
  double tone;
  float speed;
  friend void PrintTo(const RateCase& c, std::ostream* os) {
    *os << c.tone << " Hz at " << c.source_rate << " Hz, speed " << c.speed;
  }
};

class MixerRate : public ::testing::TestWithParam<RateCase> {};

// The output tone is the source's tone times the speed, whatever the source's
// own rate; its level is kept.
TEST_P(MixerRate, ConvertsSourceRateTimesSpeedToTheOutputRate) {
  const RateCase& c = GetParam();
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  sink->set_speed(c.speed);
  sink->append(std::make_unique<SineSource>(c.tone, 0.5f, c.source_rate));
  // The first 4800 frames are left out of the measurement, which leaves 48000, one full second.
  // For 500 Hz at speed 2 from a 22050 Hz source the search runs from 800 to 1200 Hz and must find
  // 1000.
  auto out = render_frames(mixer, 48000 + 4800);
  auto left = channel(out, 0, 4800);
  auto right = channel(out, 1, 4800);
  const double expected = c.tone * c.speed;
  EXPECT_NEAR(dominant_frequency(left, 48000, expected - 200, expected + 200), expected, 0.5);
  // The rms of a sine is its amplitude over the square root of 2, here about 0.354; a conversion
  // that lost level would fall short.
  EXPECT_NEAR(rms(left), 0.5 / std::sqrt(2.0), 0.01);
  EXPECT_EQ(left, right);
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerRate,
                         ::testing::Values(RateCase{48000, 1000, 1.5f},   // 1 kHz at 1.5 gives 1.5 kHz
                                           RateCase{48000, 1000, 0.75f},  // slower
                                           RateCase{44100, 1000, 1.0f},   // rate conversion only
                                           RateCase{22050, 500, 2.0f},    // both
                                           RateCase{96000, 2000, 0.5f}, RateCase{48000, 440, 1.01f}));

TEST(Mixer, FollowsASpeedThatChangesEveryBlockWithoutJumps) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  sink->append(std::make_unique<SineSource>(200.0, 0.5f, 48000));
  std::vector<float> out;
  std::vector<float> block(512);
  for (int b = 0; b < 400; ++b) {
    // The speed swings between 0.5 and 1.5 and changes at every block, so a position lost at a
    // block boundary would show as a jump.
    sink->set_speed(1.0f + 0.5f * std::sin(b * 0.05f));
    mixer.render(block.data(), 256);
    out.insert(out.end(), block.begin(), block.end());
  }
  // A 200 Hz tone at speed <= 1.5 moves at most 2 pi 300 / 48000 * 0.5 per
  // frame; a dropped or repeated stretch would jump further.
  auto left = channel(out, 0);
  // This comes to about 0.0206 per frame, 5 percent above the steepest slope of the tone.
  const double max_step = 2.0 * std::numbers::pi * 300.0 / 48000.0 * 0.5 * 1.05;
  for (std::size_t i = 1; i < left.size(); ++i) ASSERT_LE(std::fabs(left[i] - left[i - 1]), max_step) << "frame " << i;
}

// Speeds at which a source must stand still: zero, negative, not finite or vanishingly small.
// Infinity belongs here, while a large finite speed is capped instead.
class MixerStalledSpeed : public ::testing::TestWithParam<float> {};

TEST_P(MixerStalledSpeed, GivesSilenceWithoutAdvancing) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  auto ramp = std::make_unique<RampSource>();
  RampSource* r = ramp.get();
  sink->append(std::move(ramp));
  auto first = render_frames(mixer, 256);
  const std::size_t pulled = r->pulled();
  sink->set_speed(GetParam());
  auto stalled = render_frames(mixer, 512);
  for (float s : stalled) ASSERT_EQ(s, 0.0f);
  // Stalling must not consume input either, so that the ramp goes on with the next frame once the
  // speed is 1 again.
  EXPECT_EQ(r->pulled(), pulled);
  sink->set_speed(1.0f);
  auto resumed = render_frames(mixer, 4);
  EXPECT_EQ(resumed[0], first[255 * 2] + 1.0f);
}

// 1e-30 is positive but far too slow to advance within any block.
INSTANTIATE_TEST_SUITE_P(Cases, MixerStalledSpeed, ::testing::Values(0.0f, -0.0f, -1.0f, kNaN, kInf, -kInf, 1e-30f));

// With the cap at 64 input frames per output frame, 256 outputs reach input frame 255 * 64 =
// 16320. That is the lower bound on what is pulled; the upper one is 256 * 64 + 2 = 16386. Without
// a cap, a speed of 1e6 would ask for 256 million frames in one block.
TEST(Mixer, AHugeSpeedIsCappedSoOneBlockStaysBounded) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  auto ramp = std::make_unique<RampSource>();
  RampSource* r = ramp.get();
  sink->append(std::move(ramp));
  sink->set_speed(1e6f);
  auto out = render_frames(mixer, 256);
  EXPECT_LE(r->pulled(), static_cast<std::size_t>(256 * Mixer::kMaxRatio) + 2);
  EXPECT_GE(r->pulled(), static_cast<std::size_t>(255 * Mixer::kMaxRatio));
  // Frame i lands on input frame i * 64.
  for (std::size_t i = 0; i < 256; ++i) ASSERT_EQ(out[i * 2], static_cast<float>(i * 64)) << "frame " << i;
}

// A mono frame goes to both sides; from a wider frame the first two channels are taken and the
// rest are dropped, not mixed in.
struct ChannelCase {
  unsigned channels;
  std::vector<float> frame;  // one source frame
  float left, right;
  friend void PrintTo(const ChannelCase& c, std::ostream* os) { *os << c.channels << " channels"; }
};

class MixerChannels : public ::testing::TestWithParam<ChannelCase> {};

TEST_P(MixerChannels, MapsSourceChannelsToStereo) {
  const ChannelCase& c = GetParam();
  std::vector<float> samples;
  // The frame is repeated as often as frames are rendered, so each output frame shows the same
  // mapping.
  for (int i = 0; i < 300; ++i) samples.insert(samples.end(), c.frame.begin(), c.frame.end());
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  sink->append(std::make_unique<BufferSource>(samples, c.channels, 48000));
  auto out = render_frames(mixer, 300);
  for (std::size_t i = 0; i < 300; ++i) {
    ASSERT_EQ(out[i * 2], c.left) << "frame " << i;
    ASSERT_EQ(out[i * 2 + 1], c.right) << "frame " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, MixerChannels,
                         ::testing::Values(ChannelCase{1, {0.5f}, 0.5f, 0.5f}, ChannelCase{2, {0.1f, 0.2f}, 0.1f, 0.2f},
                                           ChannelCase{3, {0.1f, 0.2f, 0.3f}, 0.1f, 0.2f},
                                           ChannelCase{6, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 0.1f, 0.2f}));

TEST(Mixer, SourcesWithoutChannelsOrRateEndAndTheNextPlays) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  // Three sources that cannot be played: no channels, no rate, and one channel more than the mixer
  // takes. The last two are endless, so they have to be rejected by their format, as they would
  // never run dry.
  sink->append(std::make_unique<BufferSource>(std::vector<float>{}, 0, 48000));
  sink->append(std::make_unique<ConstantSource>(0.9f, 2, 0));
  sink->append(std::make_unique<ConstantSource>(0.9f, Mixer::kMaxChannels + 1, 48000));
  sink->append(std::make_unique<ConstantSource>(0.3f));
  auto out = render_frames(mixer, 256);
  // The playable source has to start at the first sample; the rejected ones may not cost a block
  // of silence, and a 0.9 would show that one was played.
  for (float s : out) ASSERT_FLOAT_EQ(s, 0.3f);
  EXPECT_EQ(sink->len(), 1u);
}

TEST(Mixer, NonFiniteSamplesBecomeZeroBeforeTheyAreSummed) {
  // Read as stereo this is four frames, with bad samples on either side and next to good ones. The
  // largest float is finite and has to pass.
  const std::vector<float> bad = {kNaN, 0.5f, kInf, -kInf, 0.25f, -kNaN, std::numeric_limits<float>::max(), 1.0f};
  std::vector<float> samples;
  // 64 repeats of four frames make 256, exactly what is rendered at speed 1. At 1.25 the source
  // runs out earlier, and the rest of the output is the other sink alone.
  for (int i = 0; i < 64; ++i) samples.insert(samples.end(), bad.begin(), bad.end());
  for (float speed : {1.0f, 1.25f}) {  // with and without interpolation
    Mixer mixer(48000);
    auto other = mixer.add_sink();
    // The second sink shows where the replacement happens: a NaN in frame 0 must give 0 + 0.125.
    // Cleaning only the finished sum would wipe out this sink's share too.
    other->append(std::make_unique<ConstantSource>(0.125f));
    auto sink = mixer.add_sink();
    sink->set_speed(speed);
    sink->append(std::make_unique<BufferSource>(samples, 2, 48000));
    auto out = render_frames(mixer, 256);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << "speed " << speed << " at " << i;
    // Exact values are checked only where samples pass one to one; with interpolation the test
    // asks no more than finite output.
    if (speed == 1.0f) {
      for (std::size_t f = 0; f < 256; ++f) {
        for (int ch = 0; ch < 2; ++ch) {
          float in = samples[(f * 2 + ch) % samples.size()];
          float expected = (f * 2 + ch < samples.size() ? (std::isfinite(in) ? in : 0.0f) : 0.0f) + 0.125f;
          ASSERT_FLOAT_EQ(out[f * 2 + ch], expected) << "frame " << f << " channel " << ch;
        }
      }
    }
  }
}

// A source fed from elsewhere that has nothing yet is kept and asked again.
class StarvingSource : public Source {
 public:
  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return 48000; }
  std::size_t render(float* out, std::size_t frames) override {
    // Takes the whole supply in one step. Frames beyond what was asked for are not kept for the
    // next call, so the supply should stay below the size of a request.
    std::size_t n = std::min(frames, available.exchange(0));
    for (std::size_t i = 0; i < n * 2; ++i) out[i] = 0.5f;
    return n;
  }
  // This keeps the source in the queue after a render that returned nothing; the other test
  // sources do not override it and are dropped once they run dry.
  bool finished() const override { return false; }
  std::atomic<std::size_t> available{0};
};

TEST(Mixer, AStarvedSourceThatIsNotFinishedStaysQueued) {
  Mixer mixer(48000);
  auto sink = mixer.add_sink();
  auto src = std::make_unique<StarvingSource>();
  StarvingSource* s = src.get();
  sink->append(std::move(src));
  auto silent = render_frames(mixer, 512);
  for (float v : silent) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(sink->len(), 1u);
  s->available = 100;
  auto out = render_frames(mixer, 256);
  std::size_t heard = 0;
  // Counts only frames at the full 0.5, so a frame blended with silence at either edge is not
  // counted.
  for (std::size_t i = 0; i < 256; ++i) heard += out[i * 2] == 0.5f;
  // 100 frames arrived; the interpolator keeps the last one back until the
  // next frame is there.
  EXPECT_GE(heard, 98u);
  EXPECT_LE(heard, 100u);
  EXPECT_EQ(sink->len(), 1u);
}

// The rate is changed on an existing mixer before a sink is added. Each output frame then steps
// over two source frames, and 24000 output frames make the one second in which the tone is
// measured.
TEST(Mixer, FollowsTheOutputRate) {
  Mixer mixer(48000);
  mixer.set_sample_rate(24000);
  EXPECT_EQ(mixer.sample_rate(), 24000u);
  auto sink = mixer.add_sink();
  sink->append(std::make_unique<SineSource>(1000.0, 0.5f, 48000));
  auto out = render_frames(mixer, 24000);
  // A 48 kHz source on a 24 kHz output keeps its pitch.
  EXPECT_NEAR(dominant_frequency(channel(out, 0), 24000, 800, 1200), 1000.0, 0.5);
  // A rate of 0 could not be divided by, so the last valid rate stays in force.
  mixer.set_sample_rate(0);  // ignored
  EXPECT_EQ(mixer.sample_rate(), 24000u);
}

// A stress run: four threads create, feed, speed up, stop and drop sinks while another renders
// without pause. It checks that output stays finite, that every sink leaves the mixer and that no
// source is leaked.
TEST(Mixer, ControlThreadsAndTheAudioThreadRunTogether) {
  Lifetimes life;
  auto mixer = std::make_shared<Mixer>(48000);
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> out(512);
    while (!done) {
      mixer->render(out.data(), 256);
      // An ASSERT would only return from this lambda, so a bad sample ends the whole process.
      for (float v : out)
        if (!std::isfinite(v)) std::abort();
    }
  });
  std::vector<std::thread> controls;
  for (int t = 0; t < 4; ++t) {
    controls.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread makes the same choices on every run; only
      // the interleaving varies.
      std::mt19937 rng(t);
      for (int i = 0; i < 300; ++i) {
        auto sink = mixer->add_sink();
        // A length of 0 can come up and gives an endless source. It still ends, because the handle
        // is dropped at the end of each round.
        for (int k = 0; k < 3; ++k)
          sink->append(std::make_unique<ConstantSource>(0.01f, 2, 48000, rng() % 2000, &life));
        sink->set_speed(0.5f + (rng() % 100) / 50.0f);
        if (rng() % 2) sink->stop();
        if (rng() % 3 == 0) sink->append(std::make_unique<ConstantSource>(0.01f, 1, 44100, 300, &life));
        if (rng() % 4 == 0) std::this_thread::sleep_for(100us);
      }
    });
  }
  for (auto& c : controls) c.join();
  // Must come before `done` is set: dropped sinks leave the mixer during a render, so the audio
  // thread has to keep running until none is left.
  ASSERT_TRUE(wait_until([&] { return mixer->active_sinks() == 0; }, 2000ms));
  done = true;
  audio.join();
  // The freeing goes on apart from rendering, so it may finish after the audio thread has ended.
  ASSERT_TRUE(wait_until([&] { return life.alive == 0; }, 2000ms));
  // Each of the 1200 rounds appends three sources, 3600 in all; the occasional fourth can only
  // raise the number.
  EXPECT_GE(life.freed, 4 * 300 * 3);
}

TEST(SampleReader, HandsOutInterleavedSamplesInOrderAcrossBlocks) {
  std::vector<float> samples;
  for (int i = 0; i < 1000; ++i) samples.push_back(static_cast<float>(i));
  BufferSource src(samples, 2, 44100);
  // Neither the 1000 samples nor the 500 frames are a multiple of 64, so the reader has to cope
  // with a short last block.
  SampleReader reader(src, 64);
  EXPECT_EQ(reader.channels(), 2u);
  EXPECT_EQ(reader.sample_rate(), 44100u);
  for (int i = 0; i < 1000; ++i) {
    auto s = reader.next();
    ASSERT_TRUE(s.has_value()) << i;
    ASSERT_EQ(*s, static_cast<float>(i));
  }
  // The end is an empty optional, not a zero sample, which could be real data: the first sample
  // handed out here is 0.
  EXPECT_FALSE(reader.next().has_value());
}

struct ConvertCase {
  SampleFormat format;
  unsigned channels;
  float left, right;
  std::vector<double> expected;  // device samples of the frame
  friend void PrintTo(const ConvertCase& c, std::ostream* os) {
    *os << (c.format == SampleFormat::F32 ? "f32 " : "s16 ") << c.channels << " channels, " << c.left << " " << c.right;
  }
};

class ConvertForDevice : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertForDevice, GuardsClampsAndLaysOutTheFrame) {
  const ConvertCase& c = GetParam();
  DeviceConfig config;
  config.format = c.format;
  config.channels = c.channels;
  const float stereo[2] = {c.left, c.right};
  // Holds exactly one device frame, so the conversion may write no more than its channel count
  // times the sample size.
  std::vector<unsigned char> bytes(config.bytes_per_frame());
  convert_for_device(stereo, 1, config, bytes.data());
  // Guards the indexing below, where the expected values are read once per device channel.
  ASSERT_EQ(c.expected.size(), c.channels);
  for (unsigned ch = 0; ch < c.channels; ++ch) {
    double got = c.format == SampleFormat::F32 ? reinterpret_cast<const float*>(bytes.data())[ch]
                                               : reinterpret_cast<const short*>(bytes.data())[ch];
    EXPECT_EQ(got, c.expected[ch]) << "channel " << ch;
  }
}

// 16-bit samples are scaled by 32767, so -1 gives -32767, and 0.25 gives 8191.75, rounded to 8192.
// Values that are not finite turn into 0 before clamping; otherwise minus infinity would come out
// as full negative scale. A mono device gets (0.5 + 0.25) / 2 = 0.375, and channels past the
// second stay silent.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConvertForDevice,
    ::testing::Values(ConvertCase{SampleFormat::F32, 2, 0.5f, -0.25f, {0.5, -0.25}},
                      ConvertCase{SampleFormat::F32, 2, 3.0f, -7.0f, {1.0, -1.0}},  // clamped
                      ConvertCase{SampleFormat::F32, 2, kNaN, kInf, {0.0, 0.0}},    // non-finite gives 0
                      ConvertCase{SampleFormat::F32, 1, 0.5f, 0.25f, {0.375}},      // mono device: mean
                      ConvertCase{SampleFormat::F32, 4, 0.5f, 0.25f, {0.5, 0.25, 0.0, 0.0}},
                      ConvertCase{SampleFormat::S16, 2, 1.0f, -1.0f, {32767, -32767}},
                      ConvertCase{SampleFormat::S16, 2, 2.0f, -kInf, {32767, 0}},
                      ConvertCase{SampleFormat::S16, 2, 0.5f, 0.0f, {16384, 0}},  // 16383.5 rounds to even
                      ConvertCase{SampleFormat::S16, 3, 0.25f, -0.5f, {8192, -16384, 0}}));

}  // namespace
}  // namespace velmora::audio
