// Effect tails heard on the recorded monitor: a one-shot through a reverb
// rings on after its clip, for as long as the reverb's decay says, and the
// track ends when the tail has died away.
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include "engine/effects/processors/reverb.hpp"
#include "engine/tracks/sound_end.hpp"
#include "engine/tracks/sources.hpp"
#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

constexpr double kClipSeconds = 0.03;

std::vector<float> click_frames() {
  const auto mono = sine(1000.0, 48000, kClipSeconds, 0.1);
  std::vector<float> lr(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) lr[2 * i] = lr[2 * i + 1] = mono[i];
  return lr;
}

// What the engine's voice makes of the click with the default reverb on its
// master chain, rendered here through the same processors: the left channel
// up to the tail's end.
std::vector<float> reference_render() {
  VoiceHandles h = standalone_voice_handles();
  EffectChain chain;
  chain.push_back(std::shared_ptr<BusEffect>(fx::reverb_new(48000, 0.7f, 0.3f, 1.0f, 20.0f).value()));
  publish_chain(*h.master_effects, std::move(chain));
  auto clip = std::make_unique<TrackSource>(std::make_shared<const std::vector<float>>(click_frames()), 2, 48000,
                                            voice_processor_new(h), 0, std::nullopt, make_atomic<std::uint64_t>(0),
                                            std::nullopt);
  TrackSource* raw = clip.get();
  SoundEndPlan plan;
  plan.ring_out = true;
  auto src = with_sound_end(std::move(clip), &raw->voice(), raw, plan);
  std::vector<float> left, block(2 * 512);
  for (;;) {
    const std::size_t n = src->render(block.data(), 512);
    for (std::size_t k = 0; k < n; ++k) left.push_back(block[2 * k]);
    if (n < 512) break;
  }
  return left;
}

std::optional<std::size_t> first_at_or_above(const std::vector<float>& x, float level) {
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(x[i]) >= level) return i;
  return std::nullopt;
}
std::optional<std::size_t> last_at_or_above(const std::vector<float>& x, float level) {
  for (std::size_t i = x.size(); i-- > 0;)
    if (std::fabs(x[i]) >= level) return i;
  return std::nullopt;
}

// A freshly started engine with a master reverb set before anything has
// played: the fully wet reverb answers only 45 ms into the 30 ms click, so
// the click is heard only as its tail, which must not be cut with the clip.
TEST_F(PlayE2E, AClickThroughAMasterReverbRingsOutThenLeavesTheList) {
  const auto path = *dir / "click.wav";
  write_wav(path, click_frames(), 48000, 2);
  ASSERT_EQ(req(R"({"action":"effect","name":"master","effect":"reverb"})"),
            "OK: master effect 'reverb' applied to all tracks");
  const std::vector<float> ref = reference_render();
  const double tail_end = static_cast<double>(ref.size()) / 48000.0;
  ASSERT_GT(tail_end, 1.0) << "the default reverb rings for more than a second";
  ASSERT_LT(peak(ref), 0.9) << "the reference stays below full scale";

  std::string reply;
  std::optional<double> gone_after;
  bool listed_midway = false;
  const auto x = record(
      [&] {
        reply = req(R"({"action":"play","name":"click","file":)" + q(path.string()) + "}");
        const auto t0 = std::chrono::steady_clock::now();
        for (;;) {
          const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
          const bool listed = req(R"({"action":"list"})").find("click: file=") != std::string::npos;
          if (since > 0.5 * tail_end && since < 0.7 * tail_end) listed_midway = listed_midway || listed;
          if (!listed) {
            gone_after = since;
            break;
          }
          if (since > tail_end + 5.0) break;
          std::this_thread::sleep_for(20ms);
        }
      },
      300ms, 1e-4);
  EXPECT_EQ(reply, "OK: play 'click' started");
  ASSERT_FALSE(x.empty()) << "the click was not heard at all";
  // The recording starts at the reverb's first output; so does the reference
  // from here on.
  const auto ref_on = first_at_or_above(ref, 1e-4f);
  ASSERT_TRUE(ref_on);
  const std::vector<float> ref_heard(ref.begin() + static_cast<std::ptrdiff_t>(*ref_on), ref.end());
  EXPECT_NEAR(peak(x), peak(ref_heard), 0.02);
  // It rings as long as the reverb's decay says: the last sample at -60 dBFS
  // and at -70 dBFS come where the reference has them.
  for (float level : {1e-3f, 3e-4f}) {
    const auto a = last_at_or_above(x, level), b = last_at_or_above(ref_heard, level);
    ASSERT_TRUE(a && b) << level;
    EXPECT_NEAR(static_cast<double>(*a) / 48000.0, static_cast<double>(*b) / 48000.0, 0.01) << level;
  }
  EXPECT_GT(static_cast<double>(*last_at_or_above(x, 1e-3f)) / 48000.0, 0.5);
  // The track stays listed while it rings and leaves when the tail is over.
  EXPECT_TRUE(listed_midway);
  ASSERT_TRUE(gone_after) << "the track never left the list";
  EXPECT_GE(*gone_after, tail_end - 0.05);
  EXPECT_LE(*gone_after, tail_end + 0.6);
}

// A 5 ms click at 0.7 (a tone burst) for the delay tests.
std::vector<float> short_click() {
  const auto mono = sine(1000.0, 48000, 0.005, 0.7);
  std::vector<float> lr(2 * mono.size());
  for (std::size_t i = 0; i < mono.size(); ++i) lr[2 * i] = lr[2 * i + 1] = mono[i];
  return lr;
}

// Largest magnitude of `x` from `from_s` to `to_s` seconds.
double peak_between(const std::vector<float>& x, double from_s, double to_s) {
  const std::size_t a = std::min(x.size(), static_cast<std::size_t>(from_s * 48000));
  const std::size_t b = std::min(x.size(), static_cast<std::size_t>(to_s * 48000));
  double p = 0.0;
  for (std::size_t i = a; i < b; ++i) p = std::max(p, static_cast<double>(std::fabs(x[i])));
  return p;
}

class DelayTail : public PlayE2E {
 protected:
  // Plays `file` as "click" while the monitor records; how long after the
  // request the track left `list` (none when it stayed past `limit_s`).
  std::vector<float> play_and_watch(const std::string& file, double limit_s, std::optional<double>& gone) {
    return record(
        [&] {
          EXPECT_EQ(req(R"({"action":"play","name":"click","file":)" + q(file) + "}"), "OK: play 'click' started");
          const auto t0 = std::chrono::steady_clock::now();
          for (;;) {
            const double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            if (req(R"({"action":"list"})").find("click: file=") == std::string::npos) {
              gone = since;
              return;
            }
            if (since > limit_s) return;
            std::this_thread::sleep_for(20ms);
          }
        },
        300ms, 0.05);
  }
};

// The default delay (250 ms, feedback 0.35), half wet: every echo comes in
// its place at 0.35 of the one before, down to -90 dBFS, and the track stays
// listed until the last of them has rung out (the old rule ended it 100 ms
// after the click, before the first echo).
TEST_F(DelayTail, AShortClickThroughTheDefaultDelayRingsItsEchoesOut) {
  const auto path = *dir / "click.wav";
  write_wav(path, short_click(), 48000, 2);
  ASSERT_EQ(req(R"({"action":"effect","name":"master","effect":"delay","mix":0.5})"),
            "OK: master effect 'delay' applied to all tracks");
  std::optional<double> gone;
  const auto x = play_and_watch(path.string(), 6.0, gone);
  ASSERT_FALSE(x.empty()) << "nothing was heard";
  const double dry = peak_between(x, 0.0, 0.02);
  EXPECT_GT(dry, 0.1) << "the dry half of the click";
  // Echo k lies k x 250 ms after the click at 0.35^(k - 1) of the first
  // (which is at least as loud as the dry click: the start's de-click shapes
  // only the dry sound); the first five are well above the monitor's floor,
  // each where and as loud as the delay says, with silence between.
  const double first = peak_between(x, 0.24, 0.27);
  EXPECT_GE(first, 0.95 * dry);
  EXPECT_LE(first, 0.36);
  for (int k = 1; k <= 5; ++k) {
    const double at = 0.25 * k;
    const double expect = first * std::pow(0.35, k - 1);
    const double heard = peak_between(x, at - 0.01, at + 0.02);
    EXPECT_NEAR(20.0 * std::log10(heard / expect), 0.0, 1.0) << "echo " << k;
    EXPECT_LT(peak_between(x, at - 0.2, at - 0.03), expect * 0.01) << "before echo " << k;
  }
  // The ninth echo (0.35 x 0.35^8, -82 dBFS) is the last above
  // -90 dBFS: the tail ends 100 ms plus one delay time after it, about
  // 2.6 s after the click.
  ASSERT_TRUE(gone) << "the track never left the list";
  EXPECT_GE(*gone, 2.4);
  EXPECT_LE(*gone, 3.3);
}

// Echoes a second late are heard: a 1000 ms delay, and a reverb with a
// 1000 ms predelay.
TEST_F(DelayTail, EchoesASecondLateAreHeard) {
  const auto path = *dir / "click.wav";
  write_wav(path, short_click(), 48000, 2);
  struct Case {
    const char* effect;
    const char* reply;
    double from, to;  // where the late answer lies, seconds after the click
  };
  const std::vector<Case> cases = {
      {R"("effect":"delay","delay_ms":1000,"feedback":0,"mix":0.5)", "OK: master effect 'delay' applied to all tracks",
       0.99, 1.03},
      {R"("effect":"reverb","reverb_predelay":1000,"mix":0.5)", "OK: master effect 'reverb' applied to all tracks",
       1.0, 1.4},
  };
  for (const Case& c : cases) {
    req(R"({"action":"effect_off","name":"master"})");
    ASSERT_EQ(req(std::string(R"({"action":"effect","name":"master",)") + c.effect + "}"), c.reply);
    std::optional<double> gone;
    const auto x = play_and_watch(path.string(), 5.0, gone);
    ASSERT_FALSE(x.empty()) << c.effect;
    EXPECT_GT(peak_between(x, 0.0, 0.02), 0.1) << c.effect << ": the dry click";
    EXPECT_LT(peak_between(x, 0.3, 0.95), 1e-3) << c.effect << ": silence in between";
    EXPECT_GT(peak_between(x, c.from, c.to), 0.01) << c.effect << ": the late answer";
    ASSERT_TRUE(gone) << c.effect;
    EXPECT_GE(*gone, c.from) << c.effect << ": listed until it came";
    std::this_thread::sleep_for(200ms);
  }
}

// A repeating track (a pattern played for a duration, one pick every
// 0.4 s) through a 150 ms delay: every play's echo is heard, under the
// next play when they meet, and the plays keep their schedule.
TEST_F(DelayTail, EveryRepeatRingsOutItsEcho) {
  write_wav(*dir / "rep1.wav", short_click(), 48000, 2);
  ASSERT_EQ(req(R"({"action":"effect","name":"master","effect":"delay","delay_ms":150,"feedback":0,"mix":0.5})"),
            "OK: master effect 'delay' applied to all tracks");
  const std::string pattern = (*dir / "rep*.wav").string();
  const auto x = record(
      [&] {
        EXPECT_EQ(req(R"({"action":"play","name":"rep","repeat_delay":0.4,"play_duration":2,"file":)" + q(pattern) +
                      "}"),
                  "OK: play 'rep' started for 2.0s (auto-repeat: pattern=" + pattern + ", enabled=true)");
      },
      2600ms, 0.05);
  ASSERT_FALSE(x.empty());
  // Bursts out of 50 ms of quiet: a play, its echo, the next play...
  std::vector<double> on;
  std::size_t quiet = 2400;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= 0.02f) {
      ++quiet;
      continue;
    }
    if (quiet >= 2400) on.push_back(static_cast<double>(i) / 48000.0);
    quiet = 0;
  }
  std::string seen;
  for (double t : on) seen += " " + std::to_string(t);
  ASSERT_GE(on.size(), 6u) << "three plays and their echoes:" << seen;
  for (std::size_t i = 0; i + 1 < on.size(); i += 2) {
    EXPECT_NEAR(on[i + 1] - on[i], 0.15, 0.005) << "the echo of play " << i / 2;
    EXPECT_GE(peak_between(x, on[i + 1], on[i + 1] + 0.01), 0.9 * peak_between(x, on[i], on[i] + 0.01))
        << "as loud as its play";
    if (i + 2 < on.size()) {
      EXPECT_NEAR(on[i + 2] - on[i], 0.4, 0.04) << "the next play keeps its schedule";
    }
  }
}

// Without an effect with memory the one-shot ends with its clip.
TEST_F(PlayE2E, AClickThroughALowpassEndsWithItsClip) {
  const auto path = *dir / "click.wav";
  write_wav(path, click_frames(), 48000, 2);
  ASSERT_EQ(req(R"({"action":"effect","name":"master","effect":"lowpass","cutoff":8000})"),
            "OK: master effect 'lowpass' applied to all tracks");
  const auto x =
      record([&] { req(R"({"action":"play","name":"click","file":)" + q(path.string()) + "}"); }, 600ms, 1e-3);
  ASSERT_FALSE(x.empty());
  EXPECT_NEAR(sounding_seconds(x, 1e-3), kClipSeconds, 0.003);
  EXPECT_EQ(req(R"({"action":"list"})"), "No tracks");
}

}  // namespace
}  // namespace velmora::test
