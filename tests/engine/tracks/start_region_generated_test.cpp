// Region sources (start, loop points), the last pass of a looping source,
// and tracks started from rendered audio.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "engine/effects/processors/reverb.hpp"
#include "engine/effects/processors/soft_clipper.hpp"
#include "engine/effects/track_chains.hpp"
#include "engine/tracks/generated_track.hpp"
#include "engine/tracks/region_sources.hpp"
#include "engine/tracks/sources.hpp"
#include "track_test_env.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;
using namespace std::chrono_literals;

// Positions count two per frame whatever the clip's channels: 5 s at 10 frames per second is frame
// 50, position 100. A start beyond the clip is held at the last frame, 99, so 198. An end may
// reach the full 200, as it lies one past the last sample.
TEST(RegionPositions, ByTable) {
  // 100 stereo frames at 10 frames per second. The loop start is 0 unless
  // one is given, whatever the start; the points are never moved.
  struct Case {
    const char* what;
    float start_at;
    std::optional<float> ls, le;
    std::uint64_t start, loop_start;
    std::optional<std::uint64_t> end;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // An end that is not after a given loop start is dropped, while a lone end of 0 is kept. NaN and
  // negative times become 0. Parts of a frame are cut: 0.19 s is 1.9 frames, so frame 1 and
  // position 2; 0.99 s is frame 9 and position 18.
  const Case cases[] = {
      {"whole", 0.0f, {}, {}, 0, 0, {}},
      {"start: the loop still goes back to 0", 5.0f, {}, {}, 100, 0, {}},
      {"start past end", 20.0f, {}, {}, 198, 0, {}},
      {"negative start", -2.0f, {}, {}, 0, 0, {}},
      {"loop points", 0.0f, 2.0f, 5.0f, 0, 40, 100},
      {"start inside the loop", 3.0f, 2.0f, 5.0f, 60, 40, 100},
      {"loop points 0 and the clip's length", 0.0f, 0.0f, 10.0f, 0, 0, 200},
      {"end before start ignored", 0.0f, 5.0f, 2.0f, 0, 100, {}},
      {"end equal to start ignored", 0.0f, 5.0f, 5.0f, 0, 100, {}},
      {"end only, past the clip", 0.0f, {}, 20.0f, 0, 0, 200},
      {"end only, 0", 0.0f, {}, 0.0f, 0, 0, 0},
      {"loop start past the clip", 0.0f, 50.0f, {}, 0, 198, {}},
      {"negative loop start counts as 0", 0.0f, -1.0f, 5.0f, 0, 0, 100},
      {"nan start", nan, {}, {}, 0, 0, {}},
      {"nan loop start", 0.0f, nan, 5.0f, 0, 0, 100},
      {"frames truncate", 0.0f, 0.19f, 0.99f, 0, 2, 18},
  };
  for (const auto& c : cases) {
    const RegionPositions p = region_positions(200, 2, 10, c.start_at, c.ls, c.le);
    EXPECT_EQ(p.start, c.start) << c.what;
    EXPECT_EQ(p.loop_start, c.loop_start) << c.what;
    EXPECT_EQ(p.end, c.end) << c.what;
  }
  // Mono counts two positions per sample; an empty clip or no channels: 0.
  const RegionPositions mono = region_positions(50, 1, 10, 1.0f, 2.0f, 4.0f);
  // 50 mono samples are 50 frames, so 1 s is frame 10 and position 20.
  EXPECT_EQ(mono.start, 20u);
  EXPECT_EQ(mono.loop_start, 40u);
  EXPECT_EQ(mono.end, std::optional<std::uint64_t>(80));
  // The end asked for is dropped, because an empty clip has no position to hold it.
  EXPECT_EQ(region_positions(0, 2, 10, 1.0f, 2.0f, 4.0f).end, std::nullopt);
  EXPECT_EQ(region_positions(200, 0, 10, 1.0f, 2.0f, 4.0f).start, 0u);
}

// The result has to be clamped before it becomes an integer, since C++ leaves the conversion of
// NaN or an out-of-range float undefined. Infinity gives the largest value instead of wrapping.
TEST(RegionPositions, SecondsToFramesSaturates) {
  EXPECT_EQ(seconds_to_frames(1.5f, 48000), 72000u);
  EXPECT_EQ(seconds_to_frames(-1.0f, 48000), 0u);
  EXPECT_EQ(seconds_to_frames(std::numeric_limits<float>::quiet_NaN(), 48000), 0u);
  EXPECT_EQ(seconds_to_frames(std::numeric_limits<float>::infinity(), 48000),
            std::numeric_limits<std::uint64_t>::max());
}

// The casts tell which kind of source was built. 1000 mono samples end the loop at position 2000,
// and a start of 0.01 s is frame 480, position 960.
TEST(RegionSource, MonoLoopingAndOneShotKinds) {
  PlaybackTapState taps;
  auto buf = std::make_shared<const std::vector<float>>(1000, 0.25f);
  auto loop = make_region_source(buf, 1, 48000, 0.0f, {}, {}, true, nullptr, make_atomic<std::uint64_t>(0), {}, taps);
  auto* ls = dynamic_cast<LoopingTrackSource*>(loop.get());
  ASSERT_NE(ls, nullptr);
  EXPECT_EQ(ls->loop_start(), 0u);
  EXPECT_EQ(ls->loop_end(), 2000u);
  // A start past the loop's points: the first pass begins there, every later
  // one at 0.
  auto late = make_region_source(buf, 1, 48000, 0.01f, {}, {}, true, nullptr, make_atomic<std::uint64_t>(0), {}, taps);
  auto* lt = dynamic_cast<LoopingTrackSource*>(late.get());
  ASSERT_NE(lt, nullptr);
  EXPECT_EQ(lt->position(), 960u);
  EXPECT_EQ(lt->loop_start(), 0u);
  auto once = make_region_source(buf, 1, 48000, 0.0f, {}, {}, false, nullptr, make_atomic<std::uint64_t>(0), {}, taps);
  EXPECT_NE(dynamic_cast<TrackSource*>(once.get()), nullptr);
}

// The flag asks a looping source to stop when its current pass is over. The clip has 4800 frames
// and the render asks for 48000, so ten passes fill it while the flag is false and at most one
// comes out when it is true.
TEST(RegionSource, LoopEndsAfterThePassWhenAsked) {
  PlaybackTapState taps;
  auto buf = std::make_shared<const std::vector<float>>(2 * 4800, 0.25f);  // 0.1 s
  std::vector<float> out(2 * 48000);
  for (bool last : {false, true}) {
    auto flag = make_atomic<bool>(last);
    auto src =
        make_region_source(buf, 2, 48000, 0.0f, {}, {}, true, nullptr, make_atomic<std::uint64_t>(0), flag, taps);
    const std::size_t n = src->render(out.data(), 48000);
    if (last)
      EXPECT_LE(n, 4800u);
    else
      EXPECT_EQ(n, 48000u);
  }
}

// The label is the last part of the path, without a trailing slash or dot part. Paths with no
// usable last part, such as / and a/.., come back whole. A byte that is not valid UTF-8 is
// replaced by U+FFFD.
TEST(AuxLabel, ByTable) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c :
       {Case{"/sf/piano.sf2", "piano.sf2"}, Case{"/sf/kit/", "kit"}, Case{"", ""}, Case{"/", "/"}, Case{"a/..", "a/.."},
        Case{"voice", "voice"}, Case{"a/./", "a"}, Case{std::string("x/\xff"), "\xef\xbf\xbd"}}) {
    EXPECT_EQ(aux_label(c.in), c.out) << c.in;
  }
}

class GeneratedTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  // Frames are cut to a whole number before doubling, which keeps the interleaved stereo count
  // even: 0.2 s gives 9600 frames and 19200 samples.
  GeneratedTrackArgs args(const std::string& name, double seconds = 0.2) {
    GeneratedTrackArgs a;
    a.name = name;
    a.source = "/midi/song.mid";
    a.aux = "/sf/piano.sf2";
    a.samples.assign(static_cast<std::size_t>(seconds * 48000) * 2, 0.3f);
    return a;
  }
  std::string start(GeneratedTrackArgs a) { return env.run(start_generated_track(env.engine, std::move(a))); }
};

TEST_F(GeneratedTest, RepliesAndRecord) {
  EXPECT_EQ(start(args("")), "Error: name is required for MIDI playback");
  GeneratedTrackArgs a = args("g");
  a.volume = 0.5f;
  a.semitones = 12.0f;
  a.pan = 0.3f;
  EXPECT_EQ(start(std::move(a)), "OK: started 'g' (source=/midi/song.mid, aux=piano.sf2)");
  auto t = env.track("g");
  ASSERT_TRUE(t);
  EXPECT_FLOAT_EQ(t->effective_gain->load(), 0.5f);
  // A file track would turn 12 semitones into double speed; here they are only recorded.
  EXPECT_FLOAT_EQ(t->sink->speed(), 1.0f);
  EXPECT_FLOAT_EQ(t->semitones->get(), 12.0f);
  EXPECT_FLOAT_EQ(t->pan->load(), 0.3f);
  EXPECT_EQ(t->play.file, "/midi/song.mid");
  EXPECT_FALSE(t->rapid_active->load());
  const auto id = t->instance_id;
  EXPECT_EQ(start(args("g")), "Error: 'g' already exists");
  EXPECT_EQ(env.track("g")->instance_id, id);
  // A refused start must not use up an id, so the counter still equals the id of the track that
  // holds the name.
  EXPECT_EQ(env.engine->tracks.track_id_counter.get(), id);
}

// The gain is the volume times the global volume of the track's kind: 1.0 * 0.5 for speech, 1.0 *
// 0.25 otherwise. With a fade-in it begins at 0.001 whatever the target, so 0.001 * 0.25 =
// 0.00025. A negative volume counts as 0.
TEST_F(GeneratedTest, GainUsesTheSpeechVolumeForSpeech) {
  struct Case {
    bool speech;
    float fadein, volume, gain;
  };
  env.engine->tracks.global_speech_volume.set(0.5f);
  env.engine->tracks.global_sound_volume.set(0.25f);
  int i = 0;
  for (const Case c : {Case{true, 0.0f, 1.0f, 0.5f}, Case{false, 0.0f, 1.0f, 0.25f}, Case{false, 2.0f, 0.5f, 0.00025f},
                       Case{false, 0.0f, -1.0f, 0.0f}}) {
    GeneratedTrackArgs a = args("s" + std::to_string(i++));
    a.speech = c.speech;
    a.fadein = c.fadein;
    a.volume = c.volume;
    const std::string name = a.name;
    ASSERT_EQ(start(std::move(a)).rfind("OK: ", 0), 0u);
    auto t = env.track(name);
    EXPECT_NEAR(t->effective_gain->load(), c.gain, 1e-6) << name;
    EXPECT_EQ(t->volume_fade->get().start.has_value(), c.fadein > 0.0f) << name;
  }
}

TEST_F(GeneratedTest, OwnChainIsReverbThenSoftClipThenTheCallersEffects) {
  GeneratedTrackArgs a = args("fx");
  a.soft_clip = true;
  a.reverb = GeneratedReverb{0.6f, 0.4f, 0.25f};
  a.sample_rate = 22050;
  // The two thresholds differ so that a change in the order of the caller's effects would show.
  a.effects.push_back(std::make_unique<fx::SoftClipper>(0.5f));
  a.effects.push_back(std::make_unique<fx::SoftClipper>(0.25f));
  ASSERT_EQ(start(std::move(a)).rfind("OK: ", 0), 0u);
  auto t = env.track("fx");
  auto chain = t->track_effects->read();
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 4u);
  // The render's reverb at its own rate, with a predelay of 0 ms (one frame).
  auto* reverb = (*chain)[0]->as<fx::ReverbEffect>();
  ASSERT_NE(reverb, nullptr);
  EXPECT_EQ(reverb->left_combs[0].buffer.size(), 779u);
  EXPECT_EQ(reverb->predelay.size(), 1u);
  EXPECT_FLOAT_EQ(reverb->mix, 0.25f);
  // Index 0 is the reverb, so these belong to chain positions 1 to 3, the track's own clipper
  // first.
  const float want[] = {kGeneratedClipThreshold, 0.5f, 0.25f};
  for (std::size_t i = 0; i < 3; ++i) {
    auto* c = (*chain)[i + 1]->as<fx::SoftClipper>();
    ASSERT_NE(c, nullptr);
    EXPECT_FLOAT_EQ(c->threshold(), want[i]);
  }
}

TEST_F(GeneratedTest, AReverbThatCannotBeBuiltIsRefusedWithItsText) {
  GeneratedTrackArgs z = args("zero");
  // A default value still asks for a reverb, so the start goes on to build one and fails on the
  // rate of 0 before it registers the track.
  z.reverb = GeneratedReverb{};
  z.sample_rate = 0;
  EXPECT_EQ(start(std::move(z)), "Error: cannot build effect 'reverb' at sample rate 0");
  EXPECT_FALSE(env.track("zero"));
}

// The 3 s limit is far below the 10 s clip, so that track can only be gone because of its
// duration.
TEST_F(GeneratedTest, EndsAtItsNaturalEndAndAtItsDuration) {
  ASSERT_EQ(start(args("end", 0.1)).rfind("OK: ", 0), 0u);
  GeneratedTrackArgs d = args("dur", 10.0);
  d.duration = 0.2f;
  ASSERT_EQ(start(std::move(d)).rfind("OK: ", 0), 0u);
  GeneratedTrackArgs l = args("loop", 0.05);
  l.looping = true;
  ASSERT_EQ(start(std::move(l)).rfind("OK: ", 0), 0u);
  EXPECT_TRUE(env.run_until([&] { return !env.track("end") && !env.track("dur"); }, 3s));
  // This clip is half as long as the one that has already ended, so only looping can keep it here.
  EXPECT_TRUE(env.track("loop"));
}

// The 5 s clip outlasts the 0.2 s fade and the 2 s limit, so the track cannot end first. Nothing
// here sets the gain; driving the loop lets the control task bring it to 0.8.
TEST_F(GeneratedTest, FadeInRisesThroughTheControlTask) {
  GeneratedTrackArgs a = args("fade", 5.0);
  a.fadein = 0.2f;
  a.volume = 0.8f;
  ASSERT_EQ(start(std::move(a)).rfind("OK: ", 0), 0u);
  auto t = env.track("fade");
  EXPECT_TRUE(env.run_until([&] { return std::fabs(t->effective_gain->load() - 0.8f) < 1e-6; }, 2s));
}

}  // namespace
}  // namespace velmora
