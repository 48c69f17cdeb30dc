/*
 * Checks the offline render from its parts up to the whole command. The first tests call the
 * pieces directly: a JSON entry is read, becomes a span over a shared clip, and spans are summed
 * into interleaved stereo blocks whose peak and loudness gain are measured. The fixture tests then
 * send a request through cmd_render over clips held in memory, compare the reply text, and read
 * the written WAV files back from a temporary directory. Many cases pan hard left, where the gains
 * are 1 and 0, so expected samples are the clip's own values.
 */
#include "engine/capture/render.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "clip_fixture.hpp"
#include "engine/capture/loudness.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using test::clip_of;
using test::MemoryClips;
using test::run_sync;
using test::tone;
namespace fs = std::filesystem;
using nlohmann::json;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string, so callers also compare a size or known content.
std::string bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// ------------------------------------------------------------ entries

TEST(RenderEntry, ReadsKeysOfTheirTypeOnly) {
  struct C {
    json item;
    // Position in the plays list, counted from 0. It shows in the result only when the entry has
    // no usable name: index 2 gives "track_2".
    std::size_t index;
    RenderEntry want;
  };
  // The first case pins the defaults: volume 1, pan 0, start 0 and no duration. JSON integers are
  // accepted where a float is wanted, so volume 2 reads as 2.0 and duration 3 as 3.0.
  const C cases[] = {
      {json{{"file", "a.wav"}}, 0, {"track_0", "a.wav", 1.0f, 0.0f, 0.0f, std::nullopt}},
      {json{{"name", "x"}, {"file", "a.wav"}, {"volume", 2}, {"pan", -0.5}, {"start_at", 1.5}, {"duration", 3}},
       1,
       {"x", "a.wav", 2.0f, -0.5f, 1.5f, 3.0f}},
      // another type counts as absent
      {json{{"name", 5}, {"file", 7}, {"volume", "2"}, {"pan", true}},
       2,
       {"track_2", std::nullopt, 1.0f, 0.0f, 0.0f, std::nullopt}},
      // play_duration only when duration is missing altogether
      {json{{"file", "a"}, {"play_duration", 2}}, 0, {"track_0", "a", 1.0f, 0.0f, 0.0f, 2.0f}},
      {json{{"file", "a"}, {"duration", "long"}, {"play_duration", 2}},
       0,
       {"track_0", "a", 1.0f, 0.0f, 0.0f, std::nullopt}},
      {json{{"file", "a"}, {"duration", 1}, {"play_duration", 2}}, 0, {"track_0", "a", 1.0f, 0.0f, 0.0f, 1.0f}},
      // not an object: the default name, no file
      {json("a.wav"), 2, {"track_2", std::nullopt, 1.0f, 0.0f, 0.0f, std::nullopt}},
  };
  for (const C& c : cases) {
    const RenderEntry e = read_render_entry(c.item, c.index);
    // Streaming the JSON item into the message tells which row of the table failed.
    EXPECT_EQ(e.name, c.want.name) << c.item;
    EXPECT_EQ(e.file, c.want.file) << c.item;
    EXPECT_EQ(e.volume, c.want.volume) << c.item;
    EXPECT_EQ(e.pan, c.want.pan) << c.item;
    EXPECT_EQ(e.start_at, c.want.start_at) << c.item;
    EXPECT_EQ(e.duration, c.want.duration) << c.item;
  }
}

TEST(RenderEntry, SecondsBecomeFramesRoundedAndSaturated) {
  struct C {
    float s;
    std::uint32_t rate;
    std::uint64_t frames;
  };
  // Seconds times rate, rounded: 0.5 s at 48000 is 24000 frames. Negative time gives 0, and 1e30 s
  // stops at the largest 64-bit count, because converting a float beyond that range to an integer
  // is undefined.
  for (const C& c : {C{0.5f, 48000, 24000}, C{1.0f, 44100, 44100}, C{0.0f, 48000, 0}, C{-1.0f, 48000, 0},
                     C{1.5f / 48000.0f, 48000, 2},  // a half rounds away from zero
                     C{1e30f, 48000, std::numeric_limits<std::uint64_t>::max()}})
    EXPECT_EQ(render_frame_count(c.s, c.rate), c.frames) << c.s;
}

// ------------------------------------------------------ frames, pan, mix

ClipHandle shared(DecodedAudio clip) { return std::make_shared<const DecodedAudio>(std::move(clip)); }

// The whole of an entry's frames, as the stem writer makes them.
std::vector<float> entry_frames(const DecodedAudio& clip, const RenderEntry& e) {
  // Goes through the same two steps as a real render, a span over a shared clip and then its
  // frames, so region, pan and volume are all applied before a test looks at the samples.
  const RenderSpan span = render_span(shared(clip), e);
  // Two floats per frame, left then right, starting from silence so that the buffer ends up
  // holding this entry alone.
  std::vector<float> out(2 * span.frames, 0.0f);
  add_span_frames(span, 0, span.frames, out.data());
  return out;
}

// The expected gains are the cosine and sine of an angle running from 0 at pan -1 to a quarter
// turn at pan 1. Their squares add up to 1, which keeps the power equal across the range.
TEST(RenderFrames, PanIsEqualPowerAndCentreIsMinusThreeDb) {
  const DecodedAudio mono = clip_of({1.0f, 0.5f}, 1);
  const DecodedAudio stereo = clip_of({1.0f, 1.0f}, 2);
  struct C {
    const DecodedAudio* clip;
    float pan, volume;
    float l0, r0;
  };
  // The cosine and the sine of 45 degrees, the gain of both sides at centre pan; 20*log10(0.7071)
  // is about -3 dB.
  const float c = 0.70710677f;
  // A mono sample feeds both sides, while a stereo frame gets the same gains side by side, so (1,
  // 1) at centre gives 0.7071 each and not 1. Pan -7 acts as -1: with volume 2 the result is (2,
  // 0).
  for (const C& k :
       {C{&mono, -1.0f, 1.0f, 1.0f, 0.0f}, C{&mono, 1.0f, 1.0f, 0.0f, 1.0f}, C{&mono, 0.0f, 1.0f, c, c},
        C{&stereo, 0.0f, 1.0f, c, c}, C{&mono, -7.0f, 2.0f, 2.0f, 0.0f}, C{&mono, 0.0f, 2.0f, 2 * c, 2 * c}}) {
    RenderEntry e;
    e.pan = k.pan;
    e.volume = k.volume;
    const auto f = entry_frames(*k.clip, e);
    ASSERT_GE(f.size(), 2u);
    // Compared with a tolerance because the cosine of a quarter turn is not exactly zero in float
    // arithmetic.
    EXPECT_NEAR(f[0], k.l0, 1e-6) << k.pan;
    EXPECT_NEAR(f[1], k.r0, 1e-6) << k.pan;
  }
  RenderEntry left;
  left.pan = -1.0f;
  const auto f = entry_frames(mono, left);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_NEAR(f[3], 0.0f, 1e-7);  // nothing on the right
  EXPECT_FLOAT_EQ(f[2], 0.5f);
}

TEST(RenderFrames, ChannelsBeyondTwoAreDroppedAndPartialFramesToo) {
  // 13 samples over 6 channels make two whole frames, starting at the values 1 and 7. The
  // thirteenth sample belongs to no whole frame and is left out.
  const DecodedAudio six = clip_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}, 6);  // 2 frames and a bit
  RenderEntry e;
  e.pan = -1.0f;  // left gain 1 (cos 0), right gain sin 0 = 0
  auto f = entry_frames(six, e);
  ASSERT_EQ(f.size(), 4u);
  EXPECT_FLOAT_EQ(f[0], 1.0f);
  EXPECT_FLOAT_EQ(f[2], 7.0f);
  // Hard right exposes the second channel: 2 in the first frame and 8 in the second. Channels
  // three to six show up on neither side.
  e.pan = 1.0f;
  f = entry_frames(six, e);
  EXPECT_FLOAT_EQ(f[1], 2.0f);
  EXPECT_FLOAT_EQ(f[3], 8.0f);
  // A clip with zero channels must give a span of zero frames instead of a division by zero.
  EXPECT_EQ(render_span(shared(clip_of({}, 0)), e).frames, 0u);
}

TEST(RenderFrames, RegionKeepsTheFramesAfterStartForTheDuration) {
  std::vector<float> ramp(96000);
  // Each sample holds its own index, so the first output value tells at which frame reading began.
  // Floats hold whole numbers exactly up to 2^24, well above 96000.
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
  const DecodedAudio clip = clip_of(ramp, 1);
  struct C {
    float start;
    std::optional<float> duration;
    std::size_t frames;
    float first;
  };
  // The clip lasts 2 s. Starting at 1.5 s for 5 s begins at frame 72000 and is cut to the 24000
  // frames left. A start at or past the end gives nothing, and a negative start counts as 0. A
  // duration of 0 or less gives nothing, whereas a missing one plays to the end.
  for (const C& c : {C{0.5f, 1.0f, 48000, 24000.0f}, C{0.0f, 2.0f, 96000, 0.0f}, C{0.0f, std::nullopt, 96000, 0.0f},
                     C{1.5f, 5.0f, 24000, 72000.0f}, C{2.0f, std::nullopt, 0, 0.0f}, C{3.0f, 1.0f, 0, 0.0f},
                     C{-1.0f, 0.25f, 12000, 0.0f}, C{0.0f, 0.0f, 0, 0.0f}, C{0.0f, -1.0f, 0, 0.0f}}) {
    RenderEntry e;
    e.pan = -1.0f;
    e.start_at = c.start;
    e.duration = c.duration;
    const auto f = entry_frames(clip, e);
    ASSERT_EQ(f.size(), 2 * c.frames) << c.start;
    // An empty region has an empty buffer, so indexing it would be out of bounds.
    if (c.frames) {
      EXPECT_FLOAT_EQ(f[0], c.first);
      // The last frame's left sample sits at 2*frames-2. For the first case that is 24000 + 47999
      // = 71999, which shows that no frame was skipped or repeated at the end.
      EXPECT_FLOAT_EQ(f[2 * c.frames - 2], c.first + static_cast<float>(c.frames - 1));
    }
  }
}

TEST(RenderMix, SumsFromTheStartAsLongAsTheLongestInAnyBlocks) {
  RenderEntry left;
  left.pan = -1.0f;
  // Spans of 4, 2 and 0 frames: the shorter ones must add nothing past their end, and the empty
  // one must not disturb the sum.
  const std::vector<RenderSpan> spans = {render_span(shared(clip_of({1, 1, 1, 1}, 1)), left),
                                         render_span(shared(clip_of({0.5f, 0.25f}, 1)), left),
                                         render_span(shared(clip_of({}, 1)), left)};
  ASSERT_EQ(mix_length(spans), 4u);
  std::vector<float> whole(8, 9.0f);  // overwritten, not added to
  mix_frames(spans, 0, 4, whole.data());
  // On the left, 1 + 0.5 and 1 + 0.25, then the long span alone. These values are exact in binary,
  // so the vectors can be compared for equality.
  EXPECT_EQ(whole, (std::vector<float>{1.5f, 0, 1.25f, 0, 1, 0, 1, 0}));
  std::vector<float> tail(4);
  // The offset counts frames of the mix, while the output is filled from its own beginning: frames
  // 1 and 2 land at positions 0 and 1 of the block.
  mix_frames(spans, 1, 2, tail.data());  // a block in the middle
  EXPECT_EQ(tail, (std::vector<float>{1.25f, 0, 1, 0}));
  EXPECT_EQ(mix_length({}), 0u);
}

TEST(RenderMix, PeakIgnoresNotANumber) {
  RenderEntry left;
  left.pan = -1.0f;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The peak is a magnitude, so -2 counts as 2. A NaN taken into the maximum could hide later
  // samples or turn the whole gain into NaN.
  EXPECT_FLOAT_EQ(mix_peak({render_span(shared(clip_of({nan, -2.0f, 0.5f}, 1)), left)}), 2.0f);
  EXPECT_EQ(mix_peak({}), 0.0f);
  // Across blocks: the peak sits far into the mix.
  std::vector<float> late(20000, 0.1f);
  late[15000] = -3.0f;
  EXPECT_FLOAT_EQ(mix_peak({render_span(shared(clip_of(late, 1)), left)}), 3.0f);
}

TEST(RenderMix, LoudnessGainReachesTheTargetAndNeverForSilence) {
  auto mix = tone(1000, 0.05, 48000, 48000 * 3, 2);
  const auto gain = loudness_gain(mix, 48000, -23.0f);
  ASSERT_TRUE(gain);
  // The gain is a linear factor, not decibels, so it multiplies the samples directly.
  for (float& x : mix) x *= *gain;
  const auto after = integrated_loudness(mix, 2, 48000);
  ASSERT_TRUE(after);
  EXPECT_NEAR(*after, -23.0f, 0.1f);
  // Silence measures minus infinity, and reaching any target from there would take an infinite
  // gain; infinity times zero is NaN. No value tells the caller to leave the mix as it is.
  EXPECT_FALSE(loudness_gain(std::vector<float>(48000 * 2, 0.0f), 48000, -23.0f));  // -inf
  EXPECT_FALSE(loudness_gain(tone(1000, 0.5, 48000, 100, 2), 48000, -23.0f));       // shorter than a block
  EXPECT_FALSE(loudness_gain({}, 48000, -23.0f));                                   // no value
  EXPECT_FALSE(loudness_gain(mix, 48000, std::numeric_limits<float>::infinity()));  // no finite target
}

TEST(RenderStems, NamesReplaceSlashesOnly) {
  // "a/b" and "a_b" end up as the same file name. Two such entries in one request therefore share
  // a stem file, which StemsOnlyAndSharedStemNames relies on.
  EXPECT_EQ(stem_file_name("a/b"), "a_b_stem.wav");
  EXPECT_EQ(stem_file_name("a_b"), "a_b_stem.wav");
  EXPECT_EQ(stem_file_name("x y.z\\w"), "x y.z\\w_stem.wav");
  // Every slash becomes its own underscore: "_lead__" followed by "_stem.wav" gives three in a
  // row.
  EXPECT_EQ(stem_file_name("/lead//"), "_lead___stem.wav");
}

// ---------------------------------------------------------- the command

class RenderCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1 s and 3 s, mono and stereo, 48 kHz.
    clips.add("one.wav", clip_of(std::vector<float>(48000, 0.25f), 1));
    clips.add("three.wav", clip_of(std::vector<float>(3 * 48000 * 2, 0.5f), 2));
    // loud.wav and half.wav last 0.1 s, too short for a loudness value. The normalisation cases
    // count on that to keep a loudness target without effect.
    clips.add("loud.wav", clip_of(std::vector<float>(4800 * 2, 2.0f), 2));
    clips.add("half.wav", clip_of(std::vector<float>(4800 * 2, 0.5f), 2));
    // The one clip at 44100 Hz, used to provoke the sample rate mismatch.
    clips.add("cd.wav", clip_of(std::vector<float>(441, 0.1f), 1, 44100));
    clips.add("empty.wav", clip_of({}, 0));
    clips.fail("broken.wav", "bad data");
  }
  // Runs the command to its end on the calling thread's behalf and returns the reply, so a test
  // may look at the files straight afterwards.
  std::string render(RenderRequest r) { return run_sync(cmd_render(std::move(r), clips)); }
  static RenderRequest req(std::vector<json> plays, std::optional<std::string> to,
                           std::optional<std::string> stems = {}) {
    // Fields not set here, such as bit depth and normalisation, keep the defaults of
    // RenderRequest; tests that need others change them on the result.
    RenderRequest r;
    r.plays = std::move(plays);
    r.to_file = std::move(to);
    r.stems_dir = std::move(stems);
    return r;
  }
  std::string out(const char* name) const { return (dir / name).string(); }

  test::TempDir dir{"velmora-render"};
  // Googletest builds a new fixture object for each test, so neither the files in dir nor the list
  // of loads carries over from one test to another.
  MemoryClips clips;
};

TEST_F(RenderCommand, RefusalsComeInOrderAndWriteNothing) {
  struct C {
    RenderRequest r;
    std::string reply;
  };
  const std::string mix = out("mix.wav");
  const C cases[] = {
      {req({}, mix), "Error: render requires 'plays' entries"},
      {req({json{{"file", "one.wav"}}}, std::nullopt), "Error: render requires 'to_file' or 'stems_dir'"},
      {req({json{{"file", "one.wav"}}}, "", ""), "Error: render requires 'to_file' or 'stems_dir'"},
      {req({json{{"file", "one.wav"}}, json{{"file", "one.wav"}}, json(3)}, mix),
       "Error: render entry 'track_2' missing file"},
      {req({json{{"name", "n"}, {"file", 1}}}, mix), "Error: render entry 'n' missing file"},
      {req({json{{"file", "nothing*"}}}, mix), "Error: file not found for render: nothing*"},
      {req({json{{"file", "broken.wav"}}}, mix), "Error loading 'broken.wav': bad data"},
      {req({json{{"file", "empty.wav"}}}, mix), "Error loading 'empty.wav': clip has no channels or no sample rate"},
      {req({json{{"file", "one.wav"}}, json{{"file", "cd.wav"}}}, mix),
       "Error: render requires consistent sample rate (48000 vs 44100)"},
      // The first failure in list order answers, whatever finished first.
      {req({json{{"file", "broken.wav"}}, json(3)}, mix), "Error loading 'broken.wav': bad data"},
      {req({json{{"file", "one.wav"}}, json{{"file", "cd.wav"}}, json{{"file", "broken.wav"}}}, mix),
       "Error: render requires consistent sample rate (48000 vs 44100)"},
      {req({json{{"file", "one.wav"}}, json{{"file", "nothing*"}}, json{{"file", "broken.wav"}}}, mix),
       "Error: file not found for render: nothing*"},
  };
  // The rate check takes its place in list order as well: for one.wav, cd.wav, broken.wav the
  // mismatch at the second entry answers before the load error of the third.
  for (const C& c : cases) EXPECT_EQ(render(c.r), c.reply);
  EXPECT_FALSE(fs::exists(mix));
  // Checked once after the whole table, so a file left by any one of the refusals would show,
  // under whatever name.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST_F(RenderCommand, MixIsAsLongAsTheLongestAndStemsKeepTheirLengths) {
  // The stems go to a nested directory that does not exist yet; the render has to create both
  // levels.
  auto r = req({json{{"name", "a"}, {"file", "one.wav"}}, json{{"name", "b"}, {"file", "three.wav"}}}, out("mix.wav"),
               out("stems/deep"));
  EXPECT_EQ(render(r), "OK: rendered 2 track(s) to '" + out("mix.wav") + "' (sr=48000, bit_depth=32)");
  auto mix = test::read_wav(dir / "mix.wav");
  ASSERT_TRUE(mix);
  EXPECT_EQ(mix->channels, 2);
  EXPECT_EQ(mix->sample_rate, 48000);
  ASSERT_EQ(mix->frames(), 3u * 48000);
  const float c = 0.70710677f;
  // The sum is 0.75 * 0.7071 = 0.530, below full scale, so peak normalisation has nothing to scale
  // down and the plain sum can be expected.
  EXPECT_NEAR(mix->samples[0], 0.25f * c + 0.5f * c, 1e-6);  // both
  // Frame 48000 is the first one after one.wav has ended; its left sample is at index 2 * 48000.
  EXPECT_NEAR(mix->samples[2 * 48000], 0.5f * c, 1e-6);      // the longer alone
  auto a = test::read_wav(dir / "stems/deep/a_stem.wav");
  auto b = test::read_wav(dir / "stems/deep/b_stem.wav");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->frames(), 48000u);
  EXPECT_EQ(b->frames(), 3u * 48000);
  EXPECT_EQ(clips.loads, (std::vector<std::string>{"one.wav", "three.wav"}));
}

TEST_F(RenderCommand, FilesLoadAtOnceUpToTheWindow) {
  // The delay keeps loads pending long enough to overlap. Without it each could finish before the
  // next begins and the count in flight would say nothing.
  clips.load_delay = std::chrono::milliseconds(50);
  std::vector<json> plays;
  for (int i = 0; i < 12; ++i) {
    // The names must differ, because entries that share a file share one load.
    const std::string name = "w" + std::to_string(i) + ".wav";
    clips.add(name, clip_of(std::vector<float>(480, 0.1f), 1));
    plays.push_back(json{{"file", name}});
  }
  EXPECT_EQ(render(req(plays, out("w.wav"))).rfind("OK: rendered 12 track(s)", 0), 0u);
  // Equality checks both directions: loads do run side by side, and no more of them than the
  // window allows. The test needs more entries than the window holds.
  EXPECT_EQ(clips.max_in_flight, static_cast<int>(kRenderLoadWindow));
  EXPECT_EQ(clips.loads.size(), 12u);
}

TEST_F(RenderCommand, AFileOfManyEntriesLoadsOnceAndMixesAsSeparateCopiesWould) {
  // The same entries over one file and over three equal files: one load of
  // the shared file, and the same bytes written.
  clips.add("one_b.wav", clip_of(std::vector<float>(48000, 0.25f), 1));
  clips.add("one_c.wav", clip_of(std::vector<float>(48000, 0.25f), 1));
  auto entry = [](const char* file, float pan, float start) {
    return json{{"file", file}, {"pan", pan}, {"start_at", start}, {"volume", 0.7}};
  };
  EXPECT_EQ(render(req({entry("one.wav", -0.5f, 0.0f), entry("one.wav", 0.3f, 0.25f), entry("three.wav", 0.0f, 0.0f),
                        entry("one.wav", 1.0f, 0.5f)},
                       out("shared.wav"), out("shared_stems")))
                .rfind("OK: rendered 4", 0),
            0u);
  // Three of the four entries use one.wav, yet it is listed once. This is checked before the
  // second render, which would add its own loads to the list.
  EXPECT_EQ(clips.loads, (std::vector<std::string>{"one.wav", "three.wav"}));
  EXPECT_EQ(render(req({entry("one.wav", -0.5f, 0.0f), entry("one_b.wav", 0.3f, 0.25f), entry("three.wav", 0.0f, 0.0f),
                        entry("one_c.wav", 1.0f, 0.5f)},
                       out("apart.wav"), out("apart_stems")))
                .rfind("OK: rendered 4", 0),
            0u);
  auto bytes = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  const std::string shared = bytes(dir / "shared.wav");
  // Three seconds of two 4-byte floats are 1,152,000 bytes, and the header comes on top. The check
  // also rules out that the comparison below passes on two missing files, which would both read as
  // empty.
  EXPECT_GT(shared.size(), 3u * 48000 * 8);
  EXPECT_EQ(shared, bytes(dir / "apart.wav"));
  // track_2 is left out because it comes from three.wav in both renders.
  for (const char* stem : {"track_0_stem.wav", "track_1_stem.wav", "track_3_stem.wav"})
    EXPECT_EQ(bytes(dir / "shared_stems" / stem), bytes(dir / "apart_stems" / stem)) << stem;
}

TEST_F(RenderCommand, StemsOnlyAndSharedStemNames) {
  auto r = req({json{{"name", "a/b"}, {"file", "one.wav"}}, json{{"name", "a_b"}, {"file", "three.wav"}}}, std::nullopt,
               out("stems"));
  EXPECT_EQ(render(r), "OK: rendered 2 track(s) (no mix file written)");
  auto s = test::read_wav(dir / "stems/a_b_stem.wav");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->frames(), 3u * 48000);  // the later entry replaced the earlier
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "stems"), {}), 1);
}

TEST_F(RenderCommand, NormalisationModes) {
  struct C {
    const char* file;
    bool normalize;
    std::optional<float> lufs;
    float expect_first;  // centre pan: 0.70711 of the clip's value
  };
  const float c = 0.70710677f;
  // loud.wav at centre peaks at 2 * 0.7071 = 1.414 and is brought down to 1, while half.wav at
  // 0.354 is not raised. With normalisation off, 1.414 is kept as it is in the float file.
  for (const C& k : {C{"loud.wav", true, std::nullopt, 1.0f}, C{"loud.wav", true, -23.0f, 1.0f},
                     C{"half.wav", true, -23.0f, 0.5f * c}, C{"loud.wav", false, std::nullopt, 2.0f * c}}) {
    auto r = req({json{{"file", k.file}}}, out("n.wav"));
    r.normalize = k.normalize;
    r.lufs_target = k.lufs;
    ASSERT_EQ(render(r).rfind("OK: rendered 1 track(s)", 0), 0u);
    auto w = test::read_wav(dir / "n.wav");
    ASSERT_TRUE(w);
    EXPECT_NEAR(w->samples[0], k.expect_first, 1e-6) << k.file << " " << k.normalize;
  }
  // Loudness to the target, without peak limiting.
  clips.add("tone.wav", clip_of(tone(1000, 0.05, 48000, 48000 * 2, 2), 2));
  auto r = req({json{{"file", "tone.wav"}}}, out("t.wav"));
  // The loudness target works without the peak step, so the two settings are independent.
  r.normalize = false;
  r.lufs_target = -23.0f;
  ASSERT_EQ(render(r).rfind("OK", 0), 0u);
  auto w = test::read_wav(dir / "t.wav");
  ASSERT_TRUE(w);
  const auto lufs = integrated_loudness(w->samples, 2, 48000);
  ASSERT_TRUE(lufs);
  EXPECT_NEAR(*lufs, -23.0f, 0.1f);
  // A silent mix stays silent (no infinite gain).
  clips.add("silence.wav", clip_of(std::vector<float>(48000 * 2, 0.0f), 2));
  r = req({json{{"file", "silence.wav"}}}, out("s.wav"));
  r.normalize = false;
  r.lufs_target = -23.0f;
  ASSERT_EQ(render(r).rfind("OK", 0), 0u);
  w = test::read_wav(dir / "s.wav");
  ASSERT_TRUE(w);
  // An infinite gain would turn these zeros into NaN, which does not compare equal to 0.
  for (float x : w->samples) ASSERT_EQ(x, 0.0f);
}

TEST_F(RenderCommand, OverFullScaleSamplesClampInIntegerFiles) {
  // Stems are never normalised, so +-1.5 reaches the writer.
  clips.add("over.wav", clip_of({1.5f / 0.70710677f, -1.5f / 0.70710677f}, 2));
  struct C {
    std::uint16_t depth;
    // Offset of the first sample. 68 instead of 44 fits a format chunk of 40 bytes in place of the
    // usual 16.
    std::size_t header;
    std::int32_t hi, lo;
  };
  for (const C& c : {C{16, 44, 32767, -32768}, C{24, 68, 8388607, -8388608}}) {
    auto r = req({json{{"name", "o"}, {"file", "over.wav"}}}, std::nullopt, out("st"));
    r.bit_depth = c.depth;
    ASSERT_EQ(render(r), "OK: rendered 1 track(s) (no mix file written)");
    const std::string b = bytes_of(dir / "st/o_stem.wav");
    const std::size_t width = c.depth / 8;
    // One stereo frame follows the header: 44 + 4 = 48 bytes at 16 bits, 68 + 6 = 74 at 24.
    ASSERT_EQ(b.size(), c.header + 2 * width);
    // Puts a little-endian sample together byte by byte. The cast to unsigned char stops a byte of
    // 0x80 or above from spreading its sign over the higher bits.
    auto sample = [&](std::size_t at) {
      std::int32_t v = 0;
      for (std::size_t i = 0; i < width; ++i)
        v |= static_cast<std::int32_t>(static_cast<unsigned char>(b[at + i])) << (8 * i);
      const std::int32_t sign = 1 << (8 * width - 1);
      // Extends the sign by hand, since 24 bits have no integer type of their own. At 16 bits
      // 0x8000 reads as 32768, and 32768 - 65536 = -32768.
      return (v & sign) ? v - 2 * sign : v;
    };
    EXPECT_EQ(sample(c.header), c.hi);
    EXPECT_EQ(sample(c.header + width), c.lo);
  }
  // The reply names the depth asked for; an 8-bit request writes float.
  auto r = req({json{{"file", "one.wav"}}}, out("eight.wav"));
  r.bit_depth = 8;
  EXPECT_EQ(render(r), "OK: rendered 1 track(s) to '" + out("eight.wav") + "' (sr=48000, bit_depth=8)");
  auto w = test::read_wav(dir / "eight.wav");
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->is_float);
}

TEST_F(RenderCommand, WriteErrorsNameTheirFile) {
  // /dev/null exists but is no directory, so creating anything beneath it fails. Stems are written
  // before the mix, so the failure leaves no mix file either.
  auto stem_fail = req({json{{"file", "one.wav"}}}, out("mix.wav"), "/dev/null/stems");
  EXPECT_EQ(render(stem_fail), "Error writing stem '/dev/null/stems/track_0_stem.wav': Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(dir / "mix.wav"));
  // Unlike the stems directory, the mix file's parent is not created.
  auto mix_fail = req({json{{"file", "one.wav"}}}, "/nonexistent-dir/m.wav", out("stems"));
  EXPECT_EQ(render(mix_fail), "Error writing render '/nonexistent-dir/m.wav': No such file or directory (os error 2)");
  EXPECT_TRUE(fs::exists(dir / "stems/track_0_stem.wav"));  // stems written before stay
}

// Crossing the file-size limit normally ends the process with SIGXFSZ. With the signal ignored,
// the write returns an error instead, which the render can report.
TEST_F(RenderCommand, AWriterFailingHalfwayLeavesNoTemporaryFileAndTheOldTarget) {
  // The file-size limit makes the write fail with EFBIG part way through.
  std::signal(SIGXFSZ, SIG_IGN);
  const fs::path target = dir / "keep.wav";
  {
    std::ofstream f(target);
    f << "old content";
  }
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // The mix needs about 1.15 MB, so 100000 bytes are reached in the middle of the data. Only the
  // soft limit drops; the hard one stays, which allows raising it again afterwards.
  small.rlim_cur = 100000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string reply = render(req({json{{"file", "three.wav"}}}, target.string()));
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(reply, "Error writing render '" + target.string() + "': File too large (os error 27)");
  // The old content survives only if the new data goes elsewhere first and replaces the target
  // once complete.
  EXPECT_EQ(bytes_of(target), "old content");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);
}

TEST_F(RenderCommand, AMixBeyondTheWavSizesIsRefusedBeforeAnyFile) {
  bool asked = false;
  // Notes whether the writer asks for frames at all. It fills nothing, which is enough for the
  // refused size and for the file of zero frames.
  const FrameSource never = [&asked](std::size_t, std::size_t, float*) { asked = true; };
  // 2^29 float frames are 4 GiB of data.
  auto r = write_render_wav(out("huge.wav"), std::size_t{1} << 29, never, 48000, 32);
  // WAV sizes are 32-bit fields, whose largest value is 2^32 - 1, so this data alone is one byte
  // too long.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "file would exceed 4 GiB");
  EXPECT_FALSE(asked);
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // An empty file is its header alone.
  EXPECT_TRUE(write_render_wav(out("zero.wav"), 0, never, 48000, 16).ok());
}

TEST_F(RenderCommand, RequestDefaultsFromTheCommand) {
  Command cmd;
  cmd.action = "render";
  RenderRequest r = render_request(cmd);
  EXPECT_TRUE(r.plays.empty());
  EXPECT_TRUE(r.normalize);
  // An explicit false has to win over the default of true that the untouched command gave above.
  cmd.normalize = false;
  cmd.plays = std::vector<json>{json{{"file", "x"}}};
  cmd.bit_depth = 24;
  r = render_request(cmd);
  EXPECT_FALSE(r.normalize);
  EXPECT_EQ(r.plays.size(), 1u);
  EXPECT_EQ(r.bit_depth, 24);
}

}  // namespace
}  // namespace velmora
