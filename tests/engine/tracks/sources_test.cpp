/*
 * Builds one-shot and looping track sources over small in-memory clips, pulls stereo frames from
 * them in blocks, and compares the result with values worked out from the clip. Positions, loop
 * points and cursors count output samples, two per frame, whatever the clip's channel count, so a
 * mono sample covers two positions. The fade-in at the start of playback shapes the first frames
 * of a source, so expected values include its gain or begin after it. Playback taps are checked
 * through the WAV file that appears once the source is gone and the tap writer has run. At the
 * end, a frame-by-frame model checks the looping block renderer over random clips.
 */
#include "engine/tracks/sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <numeric>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// Moves the samples into a shared buffer of const floats, the form in which the sources take their
// clip.
SampleBuffer buffer_of(std::vector<float> v) { return std::make_shared<const std::vector<float>>(std::move(v)); }

// Values start at one step, not zero, and all differ for the small sizes used here, so a wrong
// index shows up: n = 3 gives 0.001, 0.002, 0.003.
std::vector<float> ramp_samples(std::size_t n, float scale = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1) * scale;
  return v;
}

std::unique_ptr<TrackSource> plain_source(SampleBuffer s, std::uint16_t ch, std::uint32_t rate, std::uint64_t start,
                                          std::optional<std::uint64_t> end, Atomic<std::uint64_t> cursor = nullptr) {
  // A caller that passes no cursor gets a fresh one. The standalone voice is left at its defaults,
  // so the output is the clip itself times the fade-in.
  return std::make_unique<TrackSource>(std::move(s), ch, rate, voice_processor_new(standalone_voice_handles()), start,
                                       end, cursor ? cursor : make_atomic<std::uint64_t>(0), std::nullopt);
}

// A block shorter than asked for is taken as the end of the source. The frame limit is tested only
// between blocks and the result is not trimmed, so a limit of 30 with blocks of 7 can return 35
// frames.
std::vector<float> render_all(audio::Source& src, std::size_t max_frames = 100000, std::size_t block = 64) {
  std::vector<float> out;
  std::vector<float> buf(block * 2);
  while (out.size() / 2 < max_frames) {
    const std::size_t got = src.render(buf.data(), block);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got * 2));
    if (got < block) break;
  }
  return out;
}

TEST(DeclickFade, LengthsByRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t frames;
  };
  // One millisecond, rounded up, and never under 8 frames.
  const Case cases[] = {{48000, 48}, {44100, 45}, {22050, 23}, {96000, 96}, {8001, 9}, {8000, 8}, {1000, 8}, {0, 8}};
  // At 8001 Hz a millisecond is 8.001 frames, which rounds up to 9, and 44.1 becomes 45. At 1000
  // Hz it is a single frame, so the floor of 8 applies, as it does for a rate of 0.
  for (const auto& c : cases) EXPECT_EQ(declick_fade_frames(c.rate), c.frames) << c.rate;
}

TEST(TrackSource, MonoClipPlaysEachSampleOnBothChannels) {
  auto cursor = make_atomic<std::uint64_t>(0);
  auto src = plain_source(buffer_of(ramp_samples(100)), 1, 1000, 0, std::nullopt, cursor);
  // 100 mono samples make 100 stereo frames, hence 200 output positions.
  EXPECT_EQ(src->total(), 200u);
  // With blocks of 7 the 8-frame fade-in ends in the second block, so its count has to carry over
  // from one render call to the next.
  auto out = render_all(*src, 1000, 7);
  ASSERT_EQ(out.size(), 200u);
  for (std::size_t k = 0; k < 100; ++k) {
    const float g = k < 8 ? static_cast<float>(k) / 8.0f : 1.0f;
    EXPECT_FLOAT_EQ(out[2 * k], static_cast<float>(k + 1) * 0.001f * g) << k;
    EXPECT_EQ(out[2 * k], out[2 * k + 1]);
  }
  EXPECT_EQ(cursor->load(), 200u);
  EXPECT_EQ(src->render(out.data(), 4), 0u);
}

TEST(TrackSource, DeclickFirstFrameSilentThenRisesPerFrame) {
  // With a clip of ones the output is the fade gain itself: 0 at frame 0, 47/48 at frame 47 and 1
  // from frame 48 on.
  auto src = plain_source(buffer_of(std::vector<float>(2 * 1000, 1.0f)), 2, 48000, 0, std::nullopt);
  EXPECT_EQ(src->fade_length(), 48u);
  auto out = render_all(*src, 1000, 256);
  ASSERT_EQ(out.size(), 2000u);
  for (std::size_t k = 0; k < 600; ++k) {
    const float g = k < 48 ? static_cast<float>(k) / 48.0f : 1.0f;
    ASSERT_FLOAT_EQ(out[2 * k], g) << k;
    ASSERT_FLOAT_EQ(out[2 * k + 1], g) << k;
  }
}

TEST(TrackSource, StartEndAndBufferEdges) {
  struct Case {
    const char* what;
    std::size_t samples;
    std::uint16_t channels;
    std::uint64_t start;
    std::optional<std::uint64_t> end;
    std::size_t frames;
    std::uint64_t cursor;
  };
  // A start past the clip is pulled back to its last position: 10 stereo samples give 9, one frame
  // plays, and the cursor ends at 9 + 2 = 11. For 10 mono samples the last position is 19, so it
  // ends at 21. With end 10 and start 2, (10 - 2) / 2 = 4 frames play. Where nothing plays the
  // cursor keeps its initial 0, not the start. The three-channel clip ends at 8, not 12, because
  // the cursor counts output samples.
  const Case cases[] = {
      {"start beyond end", 10, 2, 100, std::nullopt, 1, 11},
      {"end equals start", 10, 2, 4, 4, 0, 0},
      {"end inside", 20, 2, 2, 10, 4, 10},
      {"start past end position", 20, 2, 12, 6, 0, 0},
      {"odd sample count stops before the half frame", 5, 2, 0, std::nullopt, 2, 4},
      {"empty clip", 0, 2, 0, std::nullopt, 0, 0},
      {"three channels", 12, 3, 0, std::nullopt, 4, 8},
      {"mono start beyond", 10, 1, 50, std::nullopt, 1, 21},
  };
  for (const auto& c : cases) {
    auto cursor = make_atomic<std::uint64_t>(0);
    auto src = plain_source(buffer_of(ramp_samples(c.samples)), c.channels, 1000, c.start, c.end, cursor);
    auto out = render_all(*src);
    EXPECT_EQ(out.size() / 2, c.frames) << c.what;
    EXPECT_EQ(cursor->load(), c.cursor) << c.what;
  }
}

TEST(TrackSource, StartBeyondEndPlaysTheLastFrame) {
  // Stereo clip of 5 frames; the start clamps to output position 9, which
  // reads frame 4 (samples 8 and 9). The first frame is the silent one of
  // the de-click, so read the raw frame through the source's own position.
  auto src = plain_source(buffer_of(ramp_samples(10)), 2, 1000, 100, std::nullopt);
  EXPECT_EQ(src->position(), 9u);
  float buf[8];
  EXPECT_EQ(src->render(buf, 4), 1u);
  // One frame moves the position by two even from an odd start, so it comes to rest at 11, beyond
  // the clip's 10 output samples.
  EXPECT_EQ(src->position(), 11u);
}

TEST(TrackSource, ThreeChannelClipPlaysItsFirstTwoChannels) {
  // 40 frames of (f, -f, 99); past the 8-frame de-click the frames are the
  // first two channels unchanged.
  std::vector<float> s;
  // The third channel's 99 is far outside the range of the other two, so it would stand out if it
  // were mixed in or read by a wrong stride.
  for (int f = 0; f < 40; ++f) s.insert(s.end(), {0.01f * f, -0.01f * f, 99.0f});
  auto src = plain_source(buffer_of(s), 3, 1000, 0, std::nullopt);
  auto out = render_all(*src);
  ASSERT_EQ(out.size(), 80u);
  for (int f = 8; f < 40; ++f) {
    EXPECT_FLOAT_EQ(out[2 * f], 0.01f * f);
    EXPECT_FLOAT_EQ(out[2 * f + 1], -0.01f * f);
  }
}

TEST(TrackSource, VoiceShapesFramesBeforeDeclick) {
  auto h = standalone_voice_handles();
  h.gain->store(0.5f);
  auto src =
      std::make_unique<TrackSource>(buffer_of(std::vector<float>(2 * 100, 1.0f)), 2, 1000, voice_processor_new(h), 0,
                                    std::nullopt, make_atomic<std::uint64_t>(0), std::nullopt);
  auto out = render_all(*src);
  ASSERT_EQ(out.size(), 200u);
  // At 1000 Hz the fade is 8 frames long, so frame 4 has the voice's 0.5 times 4/8, which is 0.25.
  EXPECT_FLOAT_EQ(out[2 * 4], 0.5f * 4.0f / 8.0f);
  EXPECT_FLOAT_EQ(out[2 * 50], 0.5f);
  EXPECT_FLOAT_EQ(h.peak->load(), 0.5f);  // the voice's peak is taken before the de-click
}

// A clip holding NaNs and infinities, beside a steady track on another sink:
// whether its voice is idle, shapes it or makes it infinite itself, looped
// or not, rate converted or not, the mix is what it is with those samples
// silent, so the steady track is heard in every frame.
TEST(TrackSourceNonFinite, ABadClipOrVoiceLeavesEveryOtherTrackHeard) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  std::vector<float> bad, cleaned;
  // The left sample is NaN in every third frame and the right one infinite in every fifth, with
  // the sign following the parity of i. Some frames are thus bad on one side only, and some, such
  // as frame 15, on both.
  for (int i = 0; i < 2000; ++i) {
    bad.push_back(i % 3 == 0 ? nan : 0.25f);
    bad.push_back(i % 5 == 0 ? (i % 2 ? inf : -inf) : -0.25f);
  }
  // Only the bad sample becomes zero. The other channel of the same frame keeps its value, so
  // silencing whole frames would not match this reference.
  for (float x : bad) cleaned.push_back(std::isfinite(x) ? x : 0.0f);
  struct Case {
    const char* name;
    float gain;
    bool loop;
    float speed;
  } cases[] = {
      {"idle voice", 1.0f, false, 1.0f},    {"idle voice, rate converted", 1.0f, false, 1.01f},
      {"gain", 0.5f, false, 1.25f},         {"the voice's own infinity", inf, false, 1.0f},
      {"looped, idle", 1.0f, true, 0.99f},  {"looped, panned", 1.0f, true, 1.0f},
  };
  // Renders 3000 frames of the steady track, together with the given clip if there is one. A null
  // clip leaves the steady track alone, which is the reference for the infinite gain.
  auto mix = [](const std::vector<float>* clip, const Case& c) {
    audio::Mixer mixer(48000);
    auto steady = mixer.add_sink();
    // At 4000 frames the steady track outlasts the 3000 rendered, so it is present in every
    // compared frame.
    steady->append(plain_source(buffer_of(std::vector<float>(2 * 4000, 0.125f)), 2, 48000, 0, std::nullopt));
    std::shared_ptr<audio::Sink> sink;
    if (clip) {
      sink = mixer.add_sink();
      sink->set_speed(c.speed);
      auto h = standalone_voice_handles();
      h.gain->store(c.gain);
      if (std::string(c.name) == "looped, panned") h.pan->store(0.5f);
      if (c.loop)
        sink->append(std::make_unique<LoopingTrackSource>(buffer_of(*clip), 2, 48000, voice_processor_new(h), 0,
                                                          std::nullopt, 0, nullptr));
      else
        sink->append(std::make_unique<TrackSource>(buffer_of(*clip), 2, 48000, voice_processor_new(h), 0,
                                                   std::nullopt, nullptr, std::nullopt));
    }
    std::vector<float> out(2 * 3000);
    for (std::size_t at = 0; at < 3000; at += 256) mixer.render(out.data() + 2 * at, std::min<std::size_t>(256, 3000 - at));
    return out;
  };
  for (const Case& c : cases) {
    const std::vector<float> got = mix(&bad, c);
    // An infinite gain silences the whole track; otherwise only the bad samples are.
    const std::vector<float> want = c.gain == inf ? mix(nullptr, c) : mix(&cleaned, c);
    // Stops after five differing samples, so that one broken case does not flood the log with up
    // to 6000 failures.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < got.size() && wrong < 5; ++i) {
      // Compares bits rather than values: a NaN would differ from itself under ==, and a zero of
      // the other sign would pass.
      if (std::memcmp(&got[i], &want[i], sizeof(float)) != 0) {
        ++wrong;
        ADD_FAILURE() << c.name << ": sample " << i << " is " << got[i] << ", want " << want[i];
      }
    }
    // Two silent mixes would also match each other, so this makes sure that something is heard at
    // all.
    EXPECT_NE(got[2 * 2000], 0.0f) << c.name;  // the steady track, past its de-click
  }
}

// An idle looping track hands its clip's frames out where they lie; a write
// to any of its cells read through a sequence (pan LFO, tremolo, the
// source's or the listener's position) is seen by the very next block, and
// writing the neutral value back makes the voice idle again.
TEST(LoopingTrackSource, InPlaceHandOutFollowsEverySequencedCell) {
  std::vector<float> clip(2 * 48000);
  for (std::size_t i = 0; i < clip.size(); ++i) clip[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
  struct Case {
    const char* name;
    std::function<void(const VoiceHandles&, bool)> set;  // true: the changed value, false: neutral
  } cases[] = {
      {"pan LFO",
       [](const VoiceHandles& h, bool on) {
         LfoState lfo;
         lfo.speed = 2.0f;
         lfo.min = -1.0f;
         lfo.enabled = on;
         h.pan_lfo->store(on ? std::optional<LfoState>(lfo) : std::nullopt);
       }},
      {"tremolo",
       [](const VoiceHandles& h, bool on) {
         // The neutral state keeps depth and speed and only clears the enabled flag, so the voice
         // has to count as idle by that flag and not by the other values.
         TremoloState t;
         t.start = std::chrono::steady_clock::now();
         t.depth = 0.8f;
         t.speed = 5.0f;
         t.enabled = on;
         h.tremolo->store(t);
       }},
      {"source position",
       [](const VoiceHandles& h, bool on) {
         h.position->store(Vec3{on ? 4.0f : 0.0f, 0, 0});
       }},
      {"listener position",
       [](const VoiceHandles& h, bool on) {
         h.listener_position->store(Vec3{0, 0, on ? -3.0f : 0.0f});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = standalone_voice_handles();
    LoopingTrackSource src(buffer_of(clip), 2, 48000, voice_processor_new(h), 0, std::nullopt, 0, nullptr);
    std::vector<float> out(2 * 256);
    const float* from = nullptr;
    std::size_t pos = 0;
    // Reads one block and tells where its frames lie and whether they equal the clip's. The source
    // sets `from` either to `out`, when it had to write shaped frames, or to memory of its own
    // choosing. Comparing at `pos` works without wrapping because a case reads only 6 * 256 = 1536
    // of the clip's 48000 frames.
    auto read_block = [&] {
      const std::size_t got = src.read(out.data(), 256, from);
      EXPECT_EQ(got, 256u);
      const bool in_place = from != out.data();
      const bool untouched = std::memcmp(from, clip.data() + 2 * pos, 256 * 2 * sizeof(float)) == 0;
      pos += got;
      return std::pair{in_place, untouched};
    };
    // The first 48 frames carry the fade-in, so this block cannot be the clip's own memory
    // unchanged. Its result is ignored and the checks start with the next one.
    read_block();  // the de-click
    EXPECT_EQ(read_block(), std::pair(true, true));
    EXPECT_EQ(read_block(), std::pair(true, true));
    c.set(h, true);
    EXPECT_EQ(read_block(), std::pair(false, false)) << "the change is heard at once";
    EXPECT_EQ(read_block(), std::pair(false, false));
    c.set(h, false);
    EXPECT_EQ(read_block(), std::pair(true, true)) << "idle again";
  }
}

TEST(TrackSource, TotalSeconds) {
  auto src = plain_source(buffer_of(std::vector<float>(48000 * 2)), 2, 48000, 0, std::nullopt);
  EXPECT_DOUBLE_EQ(src->total_seconds(), 1.0);
  // A mono clip lasts its sample count over the rate, 24000 / 48000 = 0.5 s, although it fills
  // 48000 output positions.
  auto mono = plain_source(buffer_of(std::vector<float>(24000)), 1, 48000, 0, std::nullopt);
  EXPECT_DOUBLE_EQ(mono->total_seconds(), 0.5);
}

// ---------------------------------------------------------------- looping

std::unique_ptr<LoopingTrackSource> loop_source(SampleBuffer s, std::uint16_t ch, std::uint32_t rate, std::uint64_t ls,
                                                std::optional<std::uint64_t> le, std::uint64_t off,
                                                Atomic<std::uint64_t> cursor = nullptr) {
  return std::make_unique<LoopingTrackSource>(std::move(s), ch, rate, voice_processor_new(standalone_voice_handles()),
                                              ls, le, off, cursor ? cursor : make_atomic<std::uint64_t>(0));
}

TEST(LoopingTrackSource, LoopPointsAndFirstPosition) {
  struct Case {
    const char* what;
    std::size_t samples;
    std::uint64_t ls;
    std::optional<std::uint64_t> le;
    std::uint64_t off;
    std::uint64_t s, e, pos;
  };
  // The loop start is limited to the clip's last position, so 999 becomes 199 of 200. An end at or
  // before the start is dropped in favour of the clip's end: 40 to 30 loops over 40..200, with the
  // start kept. The first position is limited to the last one and then raised to the loop start,
  // so offset 500 gives 199, and offset 0 with a loop from 40 gives 40.
  const Case cases[] = {
      {"20-position loop", 200, 40, 60, 40, 40, 60, 40},
      {"offset before the loop start is raised to it", 200, 40, 60, 0, 40, 60, 40},
      {"offset inside the loop", 200, 40, 60, 50, 40, 60, 50},
      {"end not after start plays the whole clip", 200, 40, 30, 0, 40, 200, 40},
      {"no end", 200, 0, std::nullopt, 500, 0, 200, 199},
      {"end past the clip", 200, 0, 900, 0, 0, 200, 0},
      {"start past clip", 200, 999, std::nullopt, 0, 199, 200, 199},
  };
  for (const auto& c : cases) {
    auto src = loop_source(buffer_of(ramp_samples(c.samples)), 2, 48000, c.ls, c.le, c.off);
    EXPECT_EQ(src->loop_start(), c.s) << c.what;
    EXPECT_EQ(src->loop_end(), c.e) << c.what;
    EXPECT_EQ(src->position(), c.pos) << c.what;
  }
}

TEST(LoopingTrackSource, GoesFromTheLoopEndStraightToTheLoopStart) {
  // Stereo clip of 100 frames; loop over output positions 40..60 (frames
  // 20..29), entered at frame 25: frames 25..29, then 20..29 over and over,
  // each as the clip holds it (past the 8-frame de-click at 1000 Hz).
  std::vector<float> s(200);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i);
  auto cursor = make_atomic<std::uint64_t>(0);
  auto src = loop_source(buffer_of(s), 2, 1000, 40, 60, 50, cursor);
  std::vector<float> out(2 * 45);
  ASSERT_EQ(src->render(out.data(), 5), 5u);
  // Five frames from position 50 reach 60, the loop end. The jump back is made when the next frame
  // is needed, so the cursor rests on 60 and not on 40.
  EXPECT_EQ(cursor->load(), 60u);
  ASSERT_EQ(src->render(out.data() + 10, 40), 40u);
  for (std::size_t f = 0; f < 45; ++f) {
    // Output frame 5 is clip frame 20, frame 14 is 29, and frame 15 is 20 again.
    const std::size_t frame = f < 5 ? 25 + f : 20 + (f - 5) % 10;
    // The fade counts rendered frames, not clip positions: it runs on across the first jump at f =
    // 5 and does not come back on later passes.
    const float declick = f < 8 ? static_cast<float>(f) / 8.0f : 1.0f;
    EXPECT_FLOAT_EQ(out[2 * f], s[2 * frame] * declick) << f;
    EXPECT_FLOAT_EQ(out[2 * f + 1], s[2 * frame + 1] * declick) << f;
  }
  EXPECT_EQ(cursor->load(), 60u);  // at the loop end again: 4 whole passes after the first
}

TEST(LoopingTrackSource, RepeatsEveryLoopLengthInFrames) {
  // Whatever the clip and block size, frame k + (E - S) / 2 is frame k once
  // playback is inside the loop.
  struct Case {
    const char* what;
    std::uint16_t channels;
    std::size_t samples;
    std::uint64_t ls;
    std::optional<std::uint64_t> le;
    std::size_t period;  // frames
  };
  // The period is half the distance between the loop points: 100 to 300 gives 100 frames, and 18
  // to the clip's end at 20 gives one. For 61 stereo samples the last one has no partner, which
  // leaves 30 frames.
  const Case cases[] = {
      {"whole stereo clip", 2, 2 * 96, 0, std::nullopt, 96},
      {"whole mono clip", 1, 97, 0, std::nullopt, 97},
      {"loop inside a stereo clip", 2, 2 * 300, 2 * 50, 2 * 150, 100},
      {"one-frame loop", 2, 2 * 10, 2 * 9, std::nullopt, 1},
      {"odd sample count: the half frame is left out", 2, 2 * 30 + 1, 0, std::nullopt, 30},
      {"three channels", 3, 3 * 40, 0, std::nullopt, 40},
  };
  for (const auto& c : cases) {
    std::vector<float> s(c.samples);
    // Neighbouring samples differ and none is zero, so a frame that is skipped, repeated or left
    // unwritten changes the comparison.
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 251) + 1.0f;
    auto src = loop_source(buffer_of(s), c.channels, 1000, c.ls, c.le, 0);
    std::vector<float> out(2 * 2000);
    for (std::size_t n = 0; n < 2000;) {
      // Blocks of 37 frames do not line up with the longer loops, so the jump falls at varying
      // places inside a block.
      const std::size_t got = src->render(out.data() + 2 * n, std::min<std::size_t>(37, 2000 - n));
      // Without this a source that returned nothing would keep the loop running for ever, since n
      // would not advance.
      ASSERT_GT(got, 0u) << c.what;
      n += got;
    }
    const std::size_t entered = 8;  // past the de-click (playback begins at the loop start)
    for (std::size_t k = entered; k + c.period < 2000; ++k) {
      ASSERT_EQ(out[2 * k], out[2 * (k + c.period)]) << c.what << " frame " << k;
      ASSERT_EQ(out[2 * k + 1], out[2 * (k + c.period) + 1]) << c.what << " frame " << k;
    }
    // ...and not every shorter distance: the period is the loop's length.
    bool differs = c.period == 1;
    // Tests the distance one frame short of the period and stops at the first mismatch. The
    // one-frame loop is preset to true, because its shorter distance is 0 and would compare frames
    // with themselves.
    for (std::size_t k = entered; !differs && k + c.period - 1 < 2000; ++k)
      differs = out[2 * k] != out[2 * (k + c.period - 1)];
    EXPECT_TRUE(differs) << c.what;
  }
}

TEST(LoopingTrackSource, NeverEndsAndWraps) {
  auto src = loop_source(buffer_of(ramp_samples(64)), 1, 1000, 0, std::nullopt, 0);
  std::vector<float> out(2 * 1000);
  EXPECT_EQ(src->render(out.data(), 1000), 1000u);
  EXPECT_EQ(src->render(out.data(), 1000), 1000u);
  // 64 mono samples span 128 positions. After 2000 frames the source is 16 frames into a pass, so
  // its position has to lie inside the clip instead of growing with playback.
  EXPECT_LT(src->position(), 128u);
}

TEST(LoopingTrackSource, UnplayableClipEndsInsteadOfSpinning) {
  // One stereo sample: no whole frame anywhere, so every read fails.
  auto src = loop_source(buffer_of({0.5f}), 2, 48000, 0, std::nullopt, 0);
  float buf[8];
  // Nothing is read at the loop start either, so going back there cannot help and the source
  // reports its end with 0 frames.
  EXPECT_EQ(src->render(buf, 4), 0u);
  auto empty = loop_source(buffer_of({}), 2, 48000, 0, std::nullopt, 0);
  EXPECT_EQ(empty->render(buf, 4), 0u);
}

// ---------------------------------------------------------------- tap

TEST(PlaybackTap, FramesFromEnvironmentText) {
  struct Case {
    const char* text;
    std::uint32_t frames;
  };
  // Text that is not a plain number, with an optional plus sign, gives the default of 96000, as
  // does a number beyond 64 bits. A number that can be read is brought into 1..1000000, so "0"
  // becomes 1 and "5000000" becomes 1000000. The trailing space in "12 " is enough to refuse it.
  const Case cases[] = {{"0", 1},
                        {"+500", 500},
                        {"abc", 96000},
                        {"-5", 96000},
                        {"5000000", 1000000},
                        {nullptr, 96000},
                        {"", 96000},
                        {"+", 96000},
                        {"99999999999999999999", 96000},
                        {"1000000", 1000000},
                        {"12 ", 96000},
                        // Above the 32-bit range but within 64 bits: the largest tap.
                        {"4294967297", 1000000},
                        {"18446744073709551615", 1000000},
                        {"18446744073709551616", 96000}};
  for (const auto& c : cases) EXPECT_EQ(parse_tap_frames(c.text), c.frames) << (c.text ? c.text : "(null)");
}

// A file that cannot be opened yields no bytes, so a missing file fails the callers' size checks.
std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), {});
}

TEST(PlaybackTap, SourceBuiltWhileSetCapturesItsFirstFramesToAWavFile) {
  test::TempDir tmp("velmora-tap");
  const std::string path = tmp / "tap.wav";
  PlaybackTapState taps;
  taps.set(PlaybackTapSetting{path, 10});
  std::vector<float> first;
  {
    auto src =
        build_track_source(buffer_of(ramp_samples(200)), 2, 8000, voice_processor_new(standalone_voice_handles()), 0,
                           std::nullopt, make_atomic<std::uint64_t>(0), taps);
    // The setting is read when the source is built. Clearing it now must not take the tap away
    // from the source that already has one.
    taps.set(std::nullopt);
    ASSERT_TRUE(src->tap());
    // Renders 35 frames in blocks of 7, so the limit of 10 is reached in the middle of the second
    // block and capture has to stop there while playback goes on.
    first = render_all(*src, 30, 7);
    EXPECT_EQ(src->tap_captured(), 10u);
  }
  // The source has to be gone by now: its destruction hands the frames to the writer, and this
  // call then waits for the file to be finished.
  taps.wait_until_written();
  auto bytes = read_bytes(path);
  // A 44-byte header, then 10 frames of two 4-byte floats: 124 bytes.
  ASSERT_EQ(bytes.size(), 44u + 10 * 8);
  EXPECT_EQ(std::memcmp(bytes.data(), "RIFF", 4), 0);
  EXPECT_EQ(std::memcmp(bytes.data() + 8, "WAVEfmt ", 8), 0);
  EXPECT_EQ(bytes[20], 3);  // IEEE float
  EXPECT_EQ(bytes[22], 2);  // channels
  std::uint32_t rate;
  std::memcpy(&rate, bytes.data() + 24, 4);
  EXPECT_EQ(rate, 8000u);
  std::vector<float> data(20);
  std::memcpy(data.data(), bytes.data() + 44, 80);
  // The file holds what the source returned, fade-in included, and not the raw clip.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(data[i], first[i]) << i;

  // Built after the setting is cleared: no tap.
  auto src = build_track_source(buffer_of(ramp_samples(20)), 2, 8000, nullptr, 0, std::nullopt, nullptr, taps);
  EXPECT_FALSE(src->tap());
}

// The drop must not write the file itself: sources are often dropped on the
// audio thread. A FIFO nobody reads yet would block a writer; the drop
// returns regardless, and the frames arrive once the FIFO is read.
TEST(PlaybackTap, DroppingASourceLeavesTheWriteToTheTapWriter) {
  test::TempDir tmp("velmora-tap");
  const std::string path = tmp / "fifo.wav";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // A reader holds the FIFO open (a FIFO nobody reads is refused) but reads
  // nothing until the source is gone.
  const int reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  PlaybackTapState taps;
  auto src = std::make_unique<TrackSource>(buffer_of(ramp_samples(40)), 2, 8000, nullptr, 0, std::nullopt, nullptr,
                                           taps.tap(PlaybackTapSetting{path, 8}));
  const std::vector<float> first = render_all(*src, 8, 8);
  // The drop runs on a thread of its own so that its duration can be measured: if it wrote the
  // file itself, it could not return within the two seconds while the FIFO held it up.
  auto dropped = std::async(std::launch::async, [&] { src.reset(); });
  const bool returned = dropped.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
  // The drop must be complete before waiting for the writer, since only then have the frames been
  // handed off.
  dropped.wait();
  // The writer can finish although nothing has been read so far, because the 44 + 8 * 8 = 108
  // bytes fit into the FIFO's buffer.
  taps.wait_until_written();
  EXPECT_TRUE(returned);
  std::vector<unsigned char> bytes;
  unsigned char chunk[256];
  // The read end is non-blocking. Once the data is drained, read returns 0 if the writer has
  // closed its end and -1 if it has not, and either one ends the loop.
  for (ssize_t n; (n = read(reader, chunk, sizeof chunk)) > 0;) bytes.insert(bytes.end(), chunk, chunk + n);
  close(reader);
  ASSERT_EQ(bytes.size(), 44u + 8 * 8);
  std::vector<float> data(16);
  std::memcpy(data.data(), bytes.data() + 44, 64);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(data[i], first[i]) << i;
}

TEST(PlaybackTap, NothingCapturedWritesNoFile) {
  test::TempDir tmp("velmora-tap");
  const std::string path = tmp / "none.wav";
  PlaybackTapState taps;
  { TrackSource src(buffer_of({}), 2, 8000, nullptr, 0, std::nullopt, nullptr, taps.tap(PlaybackTapSetting{path, 5})); }
  taps.wait_until_written();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
}

// The engine's tap state goes with the engine: what its sources handed off
// is written before it is gone, not lost with the writer thread.
TEST(PlaybackTap, TheStateWritesWhatWasHandedOffBeforeItGoes) {
  // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
  // pointer to a literal.
  char tmpl[] = "/tmp/velmora_tap_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/last.wav";
  {
    // Declared before the source, so it is destroyed after it: the source first hands off its 6
    // frames, then the state has to write them on its way out. There is deliberately no
    // wait_until_written here, as it would hide a loss at that point.
    PlaybackTapState taps;
    TrackSource src(buffer_of(ramp_samples(40)), 2, 8000, nullptr, 0, std::nullopt, nullptr,
                    taps.tap(PlaybackTapSetting{path, 6}));
    render_all(src, 8, 8);
  }
  EXPECT_EQ(read_bytes(path).size(), 44u + 6 * 8);
  std::remove(path.c_str());
  rmdir(tmpl);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The looping rules one frame at a time, as a model to hold the block
// renderer to.
struct LoopModel {
  // Held by reference, so the samples have to outlive the model.
  const std::vector<float>& s;
  std::uint16_t ch;
  std::uint64_t S, E, T, pos;

  // Reads the frame at position p, with an odd p rounded down to its frame. It fails unless both
  // samples exist: with 5 stereo samples, position 4 is frame 2, which needs samples 4 and 5, so
  // it is refused. A mono sample goes to both channels.
  bool read(std::uint64_t p, float& l, float& r) const {
    const std::uint64_t f = p / 2;
    if (ch == 1) {
      if (f >= s.size()) return false;
      l = r = s[f];
      return true;
    }
    const std::uint64_t i = f * ch;
    if (i + 1 >= s.size()) return false;
    l = s[i];
    r = s[i + 1];
    return true;
  }
  // The jump back is made before reading, so pos may rest on the end between calls. If the read
  // fails short of the end, as on a trailing half frame, it is tried once more from S. A failure
  // at S itself ends playback, which keeps an unplayable clip from looping for ever.
  bool frame(float& l, float& r) {
    if (pos >= E || pos >= T) pos = S;
    if (read(pos, l, r)) {
      pos += 2;
      return true;
    }
    if (pos == S) return false;
    pos = S;
    if (!read(pos, l, r)) return false;
    pos += 2;
    return true;
  }
};

TEST(LoopingTrackSource, BlockRenderFollowsTheRulesFrameByFrame) {
  // The fixed seed makes the trials repeat from run to run, so a trial number in a failure message
  // can be reproduced.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint16_t ch = static_cast<std::uint16_t>(1 + rng() % 3);
    const std::size_t samples = 1 + rng() % 400;
    std::vector<float> s(samples);
    for (auto& x : s) x = std::uniform_real_distribution<float>(-1, 1)(rng);
    const std::uint32_t rate = (rng() % 2) ? 1000 : 8000;
    // Loop points and offset range beyond the at most 400 samples, so the limits on them are
    // exercised too. About one trial in three has no loop end.
    const std::uint64_t ls = rng() % 500;
    std::optional<std::uint64_t> le;
    if (rng() % 3) le = rng() % 500;
    const std::uint64_t off = rng() % 600;
    LoopingTrackSource src(buffer_of(s), ch, rate, voice_processor_new(standalone_voice_handles()), ls, le, off,
                           make_atomic<std::uint64_t>(0));
    const std::uint64_t T = output_total(s.size(), ch);
    std::vector<float> got(2 * 700);
    std::size_t n = 0;
    while (n < 700) {
      // Random block sizes of 1 to 90 frames put jumps and the end of the fade at varying places
      // within a block.
      const std::size_t want = std::min<std::size_t>(1 + rng() % 90, 700 - n);
      const std::size_t r = src.render(got.data() + 2 * n, want);
      n += r;
      if (r < want) break;
    }
    // A clip without a playable position must render nothing. The model is skipped because T - 1
    // below would wrap round to a huge unsigned value.
    if (T == 0) {
      EXPECT_EQ(n, 0u);
      continue;
    }
    // The loop points come from the source and are not checked here, but the first position is
    // worked out separately on the next line.
    LoopModel m{s, ch, src.loop_start(), src.loop_end(), T, src.loop_start()};
    m.pos = std::max(m.S, std::min(off, T - 1));
    const std::uint64_t fade = declick_fade_frames(rate);
    std::size_t k = 0;
    for (; k < 700; ++k) {
      float l, r;
      if (!m.frame(l, r)) break;
      // Keeps the comparison within what was rendered. Past n the buffer still holds its initial
      // zeros.
      ASSERT_LT(k, n) << "trial " << trial;
      const float g = k < fade ? static_cast<float>(k) / static_cast<float>(fade) : 1.0f;
      // The comparison is exact, so the block renderer has to apply the fade as sample times k /
      // fade in float, with no gain accumulated step by step.
      ASSERT_EQ(got[2 * k], l * g) << "trial " << trial << " frame " << k;
      ASSERT_EQ(got[2 * k + 1], r * g) << "trial " << trial << " frame " << k;
    }
    // Both have to stop at the same frame, so a source that plays on after the model has ended
    // fails here.
    EXPECT_EQ(k, n) << "trial " << trial;
  }
}

TEST(TrackSource, BlockRenderMatchesSmallPulls) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 100; ++trial) {
    const std::uint16_t ch = static_cast<std::uint16_t>(1 + rng() % 3);
    std::vector<float> s(1 + rng() % 300);
    for (auto& x : s) x = std::uniform_real_distribution<float>(-1, 1)(rng);
    const std::uint64_t start = rng() % 400;
    std::optional<std::uint64_t> end;
    if (rng() % 2) end = rng() % 400;
    auto big = plain_source(buffer_of(s), ch, 1000, start, end);
    auto small = plain_source(buffer_of(s), ch, 1000, start, end);
    // At most 300 samples make at most 300 frames, so one block of 512 takes the whole clip in a
    // single call, while the other source is asked for one frame at a time.
    auto a = render_all(*big, 10000, 512);
    auto b = render_all(*small, 10000, 1);
    ASSERT_EQ(a, b) << "trial " << trial;
    EXPECT_EQ(big->position(), small->position());
  }
}

}  // namespace
}  // namespace velmora
