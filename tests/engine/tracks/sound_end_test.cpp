// The end of a track's sound: the tail's end rule, the seam frame, and the
// wrapped source that rings out and starts at a seam.
#include "engine/tracks/sound_end.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/processors/delay.hpp"
#include "engine/effects/processors/reverb.hpp"
#include "engine/tracks/sources.hpp"

namespace velmora {
namespace {

TEST(TailGate, EndsAfterTheQuietStretchOrAtTheCap) {
  const float loud = 1e-3f, quiet = 1e-5f;  // above and below -90 dBFS
  struct Case {
    std::vector<float> levels;  // one per frame, both channels
    TailRule rule;
    std::size_t taken;  // frames that belong to the tail
    bool done;
  };
  const TailRule r3{3, 100, 0};
  const std::vector<Case> cases = {
      {{quiet, quiet, quiet, quiet}, r3, 3, true},               // the third quiet frame ends it
      {{loud, quiet, quiet, loud, quiet, quiet}, r3, 6, false},  // a loud frame starts the count again
      {{loud, quiet, quiet, quiet, loud}, r3, 4, true},
      {{loud, loud, loud, loud, loud}, TailRule{3, 4, 0}, 4, true},  // the cap
      {{-quiet, quiet, -quiet}, r3, 3, true},                     // the level is the magnitude
      {{NAN, NAN, NAN}, r3, 3, true},                             // no sound, however broken
      {{TailRule::kQuietLevel, 0, 0, 0}, r3, 4, true},            // exactly -90 dBFS is not below it
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<float> lr;
    for (float v : cases[i].levels) {
      lr.push_back(v);
      lr.push_back(v * 0.5f);
    }
    TailGate gate(cases[i].rule);
    EXPECT_EQ(gate.take(lr.data(), cases[i].levels.size()), cases[i].taken) << "case " << i;
    EXPECT_EQ(gate.done(), cases[i].done) << "case " << i;
  }
  // Across blocks the counts carry on; once done it takes nothing.
  TailGate gate(r3);
  std::vector<float> two(4, 0.0f);
  EXPECT_EQ(gate.take(two.data(), 2), 2u);
  EXPECT_EQ(gate.take(two.data(), 2), 1u);
  EXPECT_EQ(gate.take(two.data(), 2), 0u);
  EXPECT_EQ(gate.rung(), 3u);
}

TEST(TailGate, TheQuietStretchGrowsByTheLongestMemory) {
  // A delay's echo comes after a silent stretch as long as its line: the
  // tail is not over before it has stayed quiet for that long as well.
  const float loud = 1e-3f;
  struct Case {
    std::uint64_t memory;
    std::size_t silent_before_echo;  // quiet frames, then one loud frame
    std::size_t taken;
    bool done;
  };
  const std::vector<Case> cases = {
      {0, 5, 3, true},  // no memory: over before the echo
      {4, 5, 6, false},  // 3 + 4 quiet frames needed: the echo comes in time
      {4, 7, 7, true},   // the echo comes one frame too late
      {2, 4, 5, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<float> lr(2 * (cases[i].silent_before_echo + 1), 0.0f);
    lr[2 * cases[i].silent_before_echo] = loud;
    TailGate gate(TailRule{3, 100, 0});
    gate.set_memory(cases[i].memory);
    EXPECT_EQ(gate.take(lr.data(), cases[i].silent_before_echo + 1), cases[i].taken) << "case " << i;
    EXPECT_EQ(gate.done(), cases[i].done) << "case " << i;
  }
  TailGate gate(TailRule{3, 100, 0});
  gate.set_memory(~std::uint64_t{0});
  EXPECT_EQ(gate.quiet_needed(), ~std::uint64_t{0}) << "saturates";
}

TEST(TailGate, TheLastSecondBeforeTheCapFadesOutLinearly) {
  // gain of tail frame k under a cap of 10 frames with a 4-frame fade.
  const TailRule rule{3, 10, 4};
  const std::vector<std::pair<std::uint64_t, float>> table = {
      {0, 1.0f}, {5, 1.0f}, {6, 1.0f}, {7, 0.75f}, {8, 0.5f}, {9, 0.25f}, {10, 0.0f}, {50, 0.0f}};
  for (const auto& [k, g] : table) EXPECT_FLOAT_EQ(rule.gain_at(k), g) << "frame " << k;
  // A tail that never falls quiet: full level up to the fade, then the line
  // down, and it ends at the cap.
  std::vector<float> lr(2 * 12, 0.5f);
  TailGate gate(rule);
  EXPECT_EQ(gate.take(lr.data(), 12), 10u);
  EXPECT_TRUE(gate.done());
  EXPECT_FLOAT_EQ(lr[2 * 6], 0.5f);
  EXPECT_FLOAT_EQ(lr[2 * 7], 0.375f);
  EXPECT_FLOAT_EQ(lr[2 * 9 + 1], 0.125f);
  EXPECT_FLOAT_EQ(lr[2 * 10], 0.5f) << "past the end: untouched";
  // At a real rate the fade is the 30th second.
  const TailRule at48 = TailRule::at_rate(48000);
  EXPECT_EQ(at48.fade_frames, 48000u);
  EXPECT_FLOAT_EQ(at48.gain_at(29 * 48000), 1.0f);
  EXPECT_FLOAT_EQ(at48.gain_at(29 * 48000 + 24000), 0.5f);
  // A restarted gate counts its tail from the start again.
  gate.restart();
  EXPECT_FALSE(gate.done());
  EXPECT_EQ(gate.rung(), 0u);
}

TEST(TailGate, TheRuleAtARateIsATenthOfASecondAndThirtySeconds) {
  EXPECT_EQ(TailRule::at_rate(48000).quiet_frames, 4800u);
  EXPECT_EQ(TailRule::at_rate(48000).max_frames, 1440000u);
  EXPECT_EQ(TailRule::at_rate(44100).quiet_frames, 4410u);
  EXPECT_EQ(TailRule::at_rate(0).quiet_frames, 1u);
}

TEST(SeamFrame, SilenceBeforeTheNextPartStarts) {
  struct Case {
    std::optional<std::uint64_t> end;
    bool final;
    std::uint64_t block, frames, before;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, 1000, 256, 256},  // nothing known yet: all silence
      {1100, false, 1000, 256, 100},          // foreseen inside the block
      {1100, true, 1000, 256, 100},
      {1256, true, 1000, 256, 256},  // just past the block
      {1255, true, 1000, 256, 255},
      {1000, true, 1000, 256, 0},    // on the block's first frame
      {900, true, 1000, 256, 0},     // already over: at once
      {900, false, 1000, 256, 256},  // a stale foresight (paused): wait
      {5000, false, 1000, 256, 256},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SoundEnd end(nullptr, 48000);
    if (cases[i].end) {
      if (cases[i].final)
        end.finish(*cases[i].end);
      else
        end.predict(*cases[i].end);
    }
    EXPECT_EQ(frames_before_start(end, cases[i].block, cases[i].frames), cases[i].before) << "case " << i;
  }
}

TEST(SoundEnd, AFinalEndStaysWhateverIsForeseenLater) {
  SoundEnd end(nullptr, 48000);
  EXPECT_FALSE(end.frame());
  end.predict(10);
  EXPECT_EQ(end.frame(), 10u);
  EXPECT_FALSE(end.finished());
  end.finish(12);
  end.predict(20);
  end.finish(30);
  EXPECT_EQ(end.frame(), 12u);
  EXPECT_TRUE(end.finished());
  SoundEnd stopped(nullptr, 1000);
  stopped.finish_after(0.5);
  EXPECT_EQ(stopped.frame(), 500u);
}

// A click through a reverb on the voice's master chain.
struct ClickThroughReverb {
  VoiceHandles handles = standalone_voice_handles();
  std::unique_ptr<audio::Source> source;
  TrackSource* clip = nullptr;

  explicit ClickThroughReverb(SoundEndPlan plan, std::size_t click_frames = 480) {
    auto reverb = fx::reverb_new(48000, 0.7f, 0.3f, 1.0f, 20.0f);
    EffectChain chain;
    chain.push_back(std::shared_ptr<BusEffect>(std::move(reverb.value())));
    publish_chain(*handles.master_effects, std::move(chain));
    std::vector<float> s(2 * click_frames);
    for (std::size_t i = 0; i < click_frames; ++i) s[2 * i] = s[2 * i + 1] = std::sin(i * 0.13f) * 0.5f;
    auto src = std::make_unique<TrackSource>(std::make_shared<const std::vector<float>>(std::move(s)), 2, 48000,
                                             voice_processor_new(handles), 0, std::nullopt,
                                             make_atomic<std::uint64_t>(0), std::nullopt);
    clip = src.get();
    source = with_sound_end(std::move(src), &clip->voice(), clip, std::move(plan));
  }
  // Renders in blocks of 256 until the source ends; every frame.
  std::vector<float> render_all() {
    std::vector<float> out, block(512);
    for (int guard = 0; guard < 100000; ++guard) {
      const std::size_t n = source->render(block.data(), 256);
      out.insert(out.end(), block.begin(), block.begin() + 2 * n);
      if (n < 256 && source->finished()) break;
    }
    return out;
  }
};

std::size_t last_above(const std::vector<float>& lr, float level) {
  std::size_t last = 0;
  for (std::size_t f = 0; 2 * f < lr.size(); ++f)
    if (std::fabs(lr[2 * f]) >= level || std::fabs(lr[2 * f + 1]) >= level) last = f;
  return last;
}

TEST(TrackEndSource, AOneShotRingsOutItsReverbThenEndsByTheRule) {
  SoundEndPlan plan;
  plan.ring_out = true;
  ClickThroughReverb c(plan);
  const auto out = c.render_all();
  // The fully wet reverb answers only after its predelay and shortest comb
  // (20 ms + 25 ms), so a 10 ms click alone is silent: the tail is all there is.
  ASSERT_GT(out.size() / 2, 48000u);
  const std::size_t last = last_above(out, TailRule::kQuietLevel);
  EXPECT_GT(last, 2400u);
  // It ends 100 ms, plus the predelay and the longest comb, after its last
  // frame at -90 dBFS or above.
  const std::uint64_t memory = 960 + static_cast<std::uint64_t>(std::llround((1617 + 23) * 48000.0 / 44100.0));
  EXPECT_EQ(out.size() / 2, last + 1 + 4800 + memory);
}

TEST(TrackEndSource, ATailThatNeverDiesAwayFadesOutOverItsLastSecondAndEndsAtTheCap) {
  // A delay that feeds back whole rings for ever; at 1000 frames a second
  // the cap is 30000 tail frames and the fade the last 1000 of them.
  constexpr std::uint32_t rate = 1000;
  auto run = [&](bool ring) {
    VoiceHandles h = standalone_voice_handles();
    h.output_rate->store(rate);
    EffectChain chain;
    chain.push_back(std::make_shared<fx::DelayEffect>(7, 1.0f, 1.0f));
    publish_chain(*h.master_effects, std::move(chain));
    std::vector<float> s(2 * 50, 0.0f);
    for (std::size_t i = 20; i < 50; ++i) s[2 * i] = s[2 * i + 1] = 0.5f;
    auto clip = std::make_unique<TrackSource>(std::make_shared<const std::vector<float>>(std::move(s)), 2, rate,
                                              voice_processor_new(h), 0, std::nullopt, make_atomic<std::uint64_t>(0),
                                              std::nullopt);
    TrackSource* raw = clip.get();
    SoundEndPlan plan;
    plan.ring_out = ring;
    auto src = with_sound_end(std::move(clip), &raw->voice(), raw, plan);
    std::vector<float> out, block(2 * 100);
    for (;;) {
      const std::size_t n = src->render(block.data(), 100);
      out.insert(out.end(), block.begin(), block.begin() + 2 * n);
      if (n < 100) break;
    }
    // Without the tail: the same voice on silence for as long, unfaded.
    if (!ring) {
      std::vector<float> zeros(2 * 31000, 0.0f);
      voice_process_block(raw->voice(), zeros.data(), 31000, Instant{});
      out.insert(out.end(), zeros.begin(), zeros.end());
    }
    return out;
  };
  const std::vector<float> tail = run(true), ref = run(false);
  ASSERT_EQ(tail.size() / 2, 50u + 30000u) << "the clip, then 30 s of tail";
  for (std::size_t k = 0; k < 30000; ++k) {
    const std::size_t f = 50 + k;
    const float g = k < 29000 ? 1.0f : static_cast<float>(30000 - k) / 1000.0f;
    ASSERT_NEAR(tail[2 * f], ref[2 * f] * g, 1e-6f) << "tail frame " << k;
  }
  float last_second = 0.0f;
  for (std::size_t f = 50 + 29000; f < 50 + 29100; ++f) last_second = std::max(last_second, std::fabs(tail[2 * f]));
  EXPECT_GT(last_second, 0.3f) << "still ringing when the fade begins";
  float final_frames = 0.0f;
  for (std::size_t f = tail.size() / 2 - 10; f < tail.size() / 2; ++f)
    final_frames = std::max(final_frames, std::fabs(tail[2 * f]));
  EXPECT_LT(final_frames, 0.01f * last_second) << "no cut at the end: it has faded to almost nothing";
}

TEST(TrackEndSource, WithoutRingingOutOrMemoryItEndsWithTheClip) {
  {
    ClickThroughReverb c(SoundEndPlan{});
    EXPECT_EQ(c.render_all().size() / 2, 480u);
  }
  {
    // Without an effect with memory there is nothing to ring out.
    SoundEndPlan plan;
    plan.ring_out = true;
    ClickThroughReverb c(plan);
    c.handles.master_effects->clear();
    EXPECT_EQ(c.render_all().size() / 2, 480u);
  }
}

// 1000 frames of 1.0 that start as `plan` says.
std::unique_ptr<audio::Source> ones_after(SoundEndPlan plan) {
  std::vector<float> ones(2 * 1000, 1.0f);
  auto inner = std::make_unique<TrackSource>(std::make_shared<const std::vector<float>>(ones), 2, 48000,
                                             voice_processor_new(standalone_voice_handles()), 0, std::nullopt,
                                             make_atomic<std::uint64_t>(0), std::nullopt);
  VoiceProcessor* v = &inner->voice();
  return with_sound_end(std::move(inner), v, nullptr, std::move(plan));
}

TEST(TrackEndSource, PublishesItsEndAndTheNextStartsThere) {
  // The clock stands at frame 1000 for every block, as if each block were
  // rendered there; frames map one to one.
  auto clock = std::make_shared<audio::RenderClock>();
  clock->begin_block(1000, 0);
  auto end = std::make_shared<SoundEnd>(clock, 48000);
  SoundEndPlan first;
  first.publish = end;
  first.clock = clock;
  ClickThroughReverb c(first, 300);
  c.handles.master_effects->clear();
  std::vector<float> block(2 * 256);
  EXPECT_EQ(c.source->render(block.data(), 256), 256u);
  EXPECT_EQ(end->frame(), 1300u) << "foreseen from the frames left";
  EXPECT_FALSE(end->finished());
  EXPECT_EQ(c.source->render(block.data(), 256), 44u);
  EXPECT_TRUE(end->finished());
  EXPECT_EQ(end->frame(), 1044u);

  // The next part: silence up to the frame, then its own first frame.
  auto next_end = std::make_shared<SoundEnd>(clock, 48000);
  next_end->finish(1100);
  SoundEndPlan second;
  second.start_at = next_end;
  second.clock = clock;
  auto gated = ones_after(second);
  std::fill(block.begin(), block.end(), 9.0f);
  ASSERT_EQ(gated->render(block.data(), 256), 256u);
  for (std::size_t f = 0; f < 100; ++f) EXPECT_EQ(block[2 * f], 0.0f) << f;
  EXPECT_EQ(block[2 * 100], 0.0f) << "the de-click fade-in's first frame is silent";
  EXPECT_GT(block[2 * 101], 0.0f);
  EXPECT_FLOAT_EQ(block[2 * 140], 40.0f / 48.0f) << "40 frames into the fade-in";
  EXPECT_FLOAT_EQ(block[2 * 148], 1.0f) << "the fade-in lasts 48 frames (1 ms)";
}

TEST(TrackEndSource, WaitsWhileNothingIsKnownOfTheSoundBefore) {
  auto clock = std::make_shared<audio::RenderClock>();
  auto end = std::make_shared<SoundEnd>(clock, 48000);
  SoundEndPlan plan;
  plan.start_at = end;
  plan.clock = clock;
  auto gated = ones_after(plan);
  std::vector<float> block(2 * 64, 9.0f);
  for (int i = 0; i < 3; ++i) {
    clock->begin_block(64 * i, 0);
    ASSERT_EQ(gated->render(block.data(), 64), 64u);
    EXPECT_FALSE(gated->finished()) << "a waiting part has not ended";
    for (float x : block) ASSERT_EQ(x, 0.0f);
  }
  end->finish(150);
  clock->begin_block(192, 0);
  ASSERT_EQ(gated->render(block.data(), 64), 64u);
  EXPECT_GT(block[2 * 63], 0.0f) << "an end already behind starts it at once";
}

}  // namespace
}  // namespace velmora
