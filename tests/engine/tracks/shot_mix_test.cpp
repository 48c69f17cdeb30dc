// Many sounds of one track through one voice: the chains run once over the
// sum of the sounds, ring on after the last one by the tail rule, and the
// mix ends only once closed; the sound limit, withdrawn sounds and sounds of
// another rate.
#include "engine/tracks/shot_mix.hpp"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "engine/effects/processors/delay.hpp"
#include "engine/tracks/sources.hpp"

namespace velmora {
namespace {

constexpr std::uint32_t kMixRate = 48000;

// `frames` frames of a 1 kHz tone at 0.3 on both channels, as a clip
// source with nothing of its own to shape.
std::unique_ptr<audio::Source> tone_clip(std::size_t frames, std::uint32_t rate = kMixRate, float level = 0.3f) {
  std::vector<float> s(2 * frames);
  for (std::size_t i = 0; i < frames; ++i)
    s[2 * i] = s[2 * i + 1] = level * std::sin(6.2831853f * 1000.0f * static_cast<float>(i) / rate);
  return std::make_unique<TrackSource>(std::make_shared<const std::vector<float>>(std::move(s)), 2, rate,
                                       neutral_voice(), 0, std::nullopt, make_atomic<std::uint64_t>(0), std::nullopt);
}

// Every frame of a clip source, as it gives them.
std::vector<float> frames_of(std::unique_ptr<audio::Source> s) {
  std::vector<float> out, block(512);
  for (;;) {
    const std::size_t n = s->render(block.data(), 256);
    out.insert(out.end(), block.begin(), block.begin() + 2 * n);
    if (n < 256) return out;
  }
}

// A voice with a delay of `frames` frames (feedback 0.5, half wet) on its
// master chain.
VoiceHandles handles_with_delay(std::size_t frames) {
  VoiceHandles h = standalone_voice_handles();
  EffectChain chain;
  chain.push_back(std::make_shared<fx::DelayEffect>(frames, 0.5f, 0.5f));
  publish_chain(*h.master_effects, std::move(chain));
  return h;
}

// Renders `calls` render calls of `frames` frames; frames given are appended.
std::size_t render_into(audio::Source& s, std::vector<float>& out, std::size_t calls, std::size_t frames) {
  std::vector<float> block(2 * frames);
  std::size_t total = 0;
  for (std::size_t c = 0; c < calls; ++c) {
    const std::size_t n = s.render(block.data(), frames);
    out.insert(out.end(), block.begin(), block.begin() + 2 * n);
    total += n;
    if (n < frames) break;
  }
  return total;
}

TEST(ShotMix, TheChainsRunOnceOverTheSumOfOverlappingSounds) {
  // Two 400-frame sounds, the second 200 frames after the first, through
  // one 1000-frame delay: exactly what one delay makes of their sum, so
  // each sound is repeated once per delay time.
  auto inbox = std::make_shared<ShotInbox>();
  ShotMix mix(inbox, voice_processor_new(handles_with_delay(1000)), kMixRate);
  inbox->push(tone_clip(400));
  std::vector<float> out;
  render_into(mix, out, 2, 100);
  inbox->push(tone_clip(400));
  EXPECT_EQ(inbox->sounding(), 2u);
  render_into(mix, out, 48, 100);
  ASSERT_EQ(out.size(), 2u * 5000);

  const std::vector<float> a = frames_of(tone_clip(400));
  std::vector<float> sum(2 * 5000, 0.0f);
  for (std::size_t i = 0; i < a.size(); ++i) {
    sum[i] += a[i];
    sum[400 + i] += a[i];
  }
  VoiceProcessor ref(handles_with_delay(1000));
  for (std::size_t at = 0; at < 5000; at += 256)
    voice_process_block(ref, sum.data() + 2 * at, std::min<std::size_t>(256, 5000 - at), Instant{});
  for (std::size_t i = 0; i < sum.size(); ++i) ASSERT_NEAR(out[i], sum[i], 1e-6f) << "sample " << i;
  // The first echo starts one delay after the first sound, not earlier.
  float before = 0.0f, echo = 0.0f;
  for (std::size_t f = 700; f < 1000; ++f) before = std::max(before, std::fabs(out[2 * f]));
  for (std::size_t f = 1000; f < 1600; ++f) echo = std::max(echo, std::fabs(out[2 * f]));
  EXPECT_EQ(before, 0.0f);
  EXPECT_GT(echo, 0.05f);
  EXPECT_EQ(inbox->sounding(), 0u) << "both sounds are over";
}

TEST(ShotMix, RingsOnAfterTheLastSoundAndEndsOnlyOnceClosed) {
  auto inbox = std::make_shared<ShotInbox>();
  auto voice = voice_processor_new(handles_with_delay(2400));
  Atomic<float> peak = voice->handles().peak;
  ShotMix mix(inbox, std::move(voice), kMixRate);
  inbox->push(tone_clip(480));
  // Open: the echoes ring out, then silence follows for as long as asked.
  std::vector<float> open;
  EXPECT_EQ(render_into(mix, open, 2000, 256), 2000u * 256);
  EXPECT_FALSE(mix.finished());
  std::size_t last = 0;
  for (std::size_t f = 0; 2 * f < open.size(); ++f)
    if (std::fabs(open[2 * f]) >= TailRule::kQuietLevel) last = f;
  EXPECT_GT(last, 2400u * 10) << "echoes ring on, down to -90 dBFS";
  EXPECT_LT(last, 2000u * 256 - 48000);
  EXPECT_EQ(peak->load(), 0.0f) << "silent once rung out";

  // Closed after a last sound: it ends by the tail rule, the quiet stretch
  // grown by the delay's length.
  inbox->push(tone_clip(480));
  inbox->set_open(false);
  std::vector<float> closed;
  const std::size_t n = render_into(mix, closed, 4000, 256);
  EXPECT_TRUE(mix.finished());
  EXPECT_FALSE(inbox->attached());
  std::size_t lastc = 0;
  for (std::size_t f = 0; f < n; ++f)
    if (std::fabs(closed[2 * f]) >= TailRule::kQuietLevel) lastc = f;
  // The tail is counted from the first block after the sound, in blocks.
  EXPECT_GE(n, lastc + 1 + 4800 + 2400);
  EXPECT_LE(n, lastc + 1 + 4800 + 2400 + 256);
  std::vector<float> after(512);
  EXPECT_EQ(mix.render(after.data(), 256), 0u);
  inbox->reclaim();
}

TEST(ShotMix, TheOldestSoundMakesRoomAndAWithdrawnSoundIsNotHeard) {
  auto inbox = std::make_shared<ShotInbox>();
  ShotMix mix(inbox, neutral_voice(), kMixRate, true, 2);
  for (int i = 0; i < 3; ++i) inbox->push(tone_clip(4800, kMixRate, 0.2f));
  std::vector<float> out;
  render_into(mix, out, 1, 256);
  EXPECT_EQ(mix.playing(), 2u);
  EXPECT_EQ(inbox->sounding(), 2u);
  const std::vector<float> one = frames_of(tone_clip(4800, kMixRate, 0.2f));
  for (std::size_t i = 0; i < 2 * 256; ++i) ASSERT_NEAR(out[i], 2.0f * one[i], 1e-6f);

  Atomic<bool> withdrawn = make_atomic<bool>(true);
  auto inbox2 = std::make_shared<ShotInbox>();
  ShotMix mix2(inbox2, neutral_voice(), kMixRate);
  inbox2->push(tone_clip(4800), withdrawn);
  std::vector<float> out2;
  render_into(mix2, out2, 4, 256);
  for (float v : out2) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(inbox2->sounding(), 0u);
  inbox2->reclaim();
}

TEST(ShotMix, ASoundOfAnotherRateIsBroughtToTheMixRate) {
  struct Case {
    std::uint32_t from;
    std::size_t frames;
    std::size_t lo, hi;
  };
  for (const Case& c : {Case{24000, 2400, 4797, 4800}, Case{96000, 4800, 2398, 2400}, Case{48000, 3000, 3000, 3000}}) {
    std::vector<float> s(2 * c.frames, 0.25f);
    auto src = at_rate(std::make_unique<TrackSource>(std::make_shared<const std::vector<float>>(s), 2, c.from,
                                                     neutral_voice(), 0, std::nullopt, make_atomic<std::uint64_t>(0),
                                                     std::nullopt),
                       48000);
    EXPECT_EQ(src->sample_rate(), 48000u);
    const std::vector<float> out = frames_of(std::move(src));
    EXPECT_GE(out.size() / 2, c.lo) << c.from;
    EXPECT_LE(out.size() / 2, c.hi) << c.from;
    // Past the start's de-click the level is the clip's.
    for (std::size_t f = out.size() / 4; 2 * f < out.size(); ++f) ASSERT_NEAR(out[2 * f], 0.25f, 1e-6f) << c.from;
  }
}

}  // namespace
}  // namespace velmora
