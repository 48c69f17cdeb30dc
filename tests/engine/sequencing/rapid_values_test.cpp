// The rapid request's values, replies, tie, duration-track time, replace
// names, shot regions and pitch plans.
#include "engine/sequencing/rapid_values.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Every input besides the command is fixed, so a test varies only the command. The 5 s is the load
// timeout that RowDefaultsAndChoices expects back in play.load_timeout.
RapidRequest from(const Command& c) {
  return rapid_request_from_command(c, LoadOptions{5s, true, true}, std::nullopt, {});
}

// The replies expected in RepliesAndSuffixes spell out this name and pattern, so a change here has
// to be made there too.
Command cmd() {
  Command c;
  c.action = "rapid";
  c.name = "g";
  c.file = "shots/*.wav";
  return c;
}

TEST(RapidValues, RowDefaultsAndChoices) {
  const RapidRequest bare = from(Command{});
  EXPECT_EQ(bare.play.name, "");
  EXPECT_EQ(bare.play.file, "");
  EXPECT_EQ(bare.interval, 0.1f);
  EXPECT_EQ(bare.play.volume, 1.0f);
  EXPECT_EQ(bare.play.fadein, 0.0f);
  EXPECT_EQ(bare.play.pan, 0.0f);
  EXPECT_EQ(bare.play.start_at, 0.0f);
  EXPECT_FALSE(bare.play.occlusion);
  EXPECT_FALSE(bare.play.air_absorption);
  EXPECT_FALSE(bare.play.stream) << "rapid never streams";
  EXPECT_TRUE(bare.play.priority);
  EXPECT_EQ(bare.play.load_timeout, std::chrono::nanoseconds(5s));

  // An explicit pitch wins over semitones: 0.5 with 3 gives 0.5, 3 semitones alone give 3, and
  // neither gives 0.
  struct PitchCase {
    std::optional<float> pitch, semitones;
    float expect;
  };
  for (const PitchCase& c : {PitchCase{std::nullopt, 3.0f, 3.0f}, PitchCase{0.5f, 3.0f, 0.5f},
                             PitchCase{std::nullopt, std::nullopt, 0.0f}}) {
    Command k = cmd();
    k.pitch = c.pitch;
    k.semitones = c.semitones;
    EXPECT_EQ(from(k).play.pitch, c.expect);
  }
  Command k = cmd();
  // Both amounts are limited to the range 0 to 1, so 1.7 comes out as 1 and -0.2 as 0.
  k.occlusion = 1.7f;
  k.air_absorption = -0.2f;
  k.repeat_delay = 0.25f;
  k.cascade = false;
  k.retie_on_recover = true;
  const RapidRequest r = from(k);
  EXPECT_EQ(r.play.occlusion, 1.0f);
  EXPECT_EQ(r.play.air_absorption, 0.0f);
  EXPECT_EQ(r.interval, 0.25f);
  // Tie flags: absent stays apart from false.
  EXPECT_EQ(r.tie.cascade, std::optional<bool>(false));
  EXPECT_EQ(r.tie.retie_on_recover, std::optional<bool>(true));
  // An optional that holds false still converts to true, so this check and the next pass only when
  // the flag stayed absent.
  EXPECT_FALSE(r.tie.stop_on_mute);
  EXPECT_FALSE(bare.tie.cascade);
}

TEST(RapidValues, RepliesAndSuffixes) {
  TieLink tie;
  tie.parent = "music";
  struct Case {
    std::optional<float> repeat_delay, play_duration;
    bool tied;
    std::string expect;
  };
  // The interval prints with two decimals and the duration with one, so 0.333 becomes 0.33 and
  // 1.26 becomes 1.3. The last case is both tied and timed: the duration wins the wording and the
  // parent is not mentioned.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false,
       "OK: rapid-fire 'g' from pattern 'shots/*.wav' every 0.10s (until stopped) (single grouped track)"},
      {0.25f, 2.0f, false, "OK: rapid-fire 'g' from pattern 'shots/*.wav' every 0.25s for 2.0s (single grouped track)"},
      {0.05f, std::nullopt, true,
       "OK: rapid-fire 'g' from pattern 'shots/*.wav' every 0.05s until 'music' ends (single grouped track)"},
      {0.333f, 1.26f, true,
       "OK: rapid-fire 'g' from pattern 'shots/*.wav' every 0.33s for 1.3s (single grouped track)"},
  };
  for (const Case& c : cases) {
    Command k = cmd();
    k.repeat_delay = c.repeat_delay;
    k.play_duration = c.play_duration;
    EXPECT_EQ(rapid_reply(from(k), c.tied ? std::optional<TieLink>(tie) : std::nullopt), c.expect);
  }
}

// Absent values take defaults, given ones are limited or parsed, and the parent passed in must be
// among the parents even when no list is given.
TEST(RapidValues, TheDurationTrackTie) {
  TieValues none;
  const TieLink plain = build_tie_link(none, "music", RecoverMode::Resume);
  EXPECT_EQ(plain.parent, "music");
  EXPECT_EQ(plain.parents, std::vector<std::string>{"music"});
  EXPECT_TRUE(plain.cascade) << "cascades when absent";
  EXPECT_TRUE(plain.armed);
  EXPECT_FALSE(plain.suspended);
  EXPECT_EQ(plain.recover, RecoverMode::Resume) << "the engine's default";
  EXPECT_EQ(plain.recover_curve, RecoverCurve::Linear);
  EXPECT_EQ(plain.target_gain, 0.0f);
  EXPECT_FALSE(plain.parent_logic_and);

  TieValues v;
  v.parents = std::vector<std::string>{"a", "music"};
  v.cascade = false;
  // Negative times rise to 0 and a gain above 1 falls to 1, while min_db keeps its sign because it
  // is a level in dB.
  v.hold_ms = -5.0f;
  v.tie_fade_ms = 40.0f;
  v.linger_ms = -1.0f;
  v.target_gain = 1.5f;
  v.recover = "RESTART";
  v.recover_curve = "Eq";
  v.parent_logic = "AND";
  v.min_db = -40.0f;
  const TieLink t = build_tie_link(v, "music", RecoverMode::None);
  EXPECT_EQ(t.parents, (std::vector<std::string>{"a", "music"})) << "not appended twice";
  EXPECT_FALSE(t.cascade);
  EXPECT_EQ(t.hold_ms, 0.0f);
  EXPECT_EQ(t.fade_ms, 40.0f);
  EXPECT_EQ(t.linger_ms, 0.0f);
  EXPECT_EQ(t.target_gain, 1.0f);
  EXPECT_EQ(t.recover, RecoverMode::Restart);
  EXPECT_EQ(t.recover_curve, RecoverCurve::EqualPower);
  EXPECT_TRUE(t.parent_logic_and);
  EXPECT_EQ(t.min_db, -40.0f);

  // The default passed in counts only when the text is absent: "never" gives None although the
  // default here is Resume.
  struct RecoverCase {
    const char* text;
    RecoverMode expect;
  };
  for (const RecoverCase& c : {RecoverCase{"resume", RecoverMode::Resume}, RecoverCase{"Restart", RecoverMode::Restart},
                               RecoverCase{"never", RecoverMode::None}}) {
    TieValues w;
    w.recover = c.text;
    EXPECT_EQ(build_tie_link(w, "p", RecoverMode::Resume).recover, c.expect) << c.text;
  }
  // The name has to match as a whole, ignoring case, so "equal power" with a space is not accepted
  // and neither is an empty text.
  for (const char* curve : {"equalpower", "EQUAL", "eq"}) EXPECT_TRUE(is_equal_power_curve(curve)) << curve;
  for (const char* curve : {"linear", "equal power", ""}) EXPECT_FALSE(is_equal_power_curve(curve)) << curve;
}

// The text is compared whole, so adding, renaming or reordering a field in the debug form breaks
// this test. Absent optionals print None, and the gain keeps its decimal as 0.0.
TEST(RapidValues, TieDebugForm) {
  const TieLink t = build_tie_link(TieValues{}, "m", RecoverMode::None);
  EXPECT_EQ(tie_debug_text(t),
            "TieLink { parent: \"m\", min_db: None, rearm_db: None, hold_ms: None, retie_on_recover: false, "
            "below_since: None, armed: true, recover: None, saved_repeat: None, suspended: false, fade_ms: None, "
            "cascade: true, last_trigger: None, last_rearm: None, saved_volume: None, stop_on_mute: false, "
            "recover_curve: Linear, target_gain: 0.0, gate_scheduler_only: false, linger_ms: None, parents: [\"m\"], "
            "parent_logic_and: false }");
  EXPECT_EQ(instant_debug_text(std::nullopt), "None");
  // 12,000,000,345 ns splits into 12 whole seconds and a rest of 345 ns, which is printed without
  // leading zeros.
  EXPECT_EQ(instant_debug_text(Instant(std::chrono::nanoseconds(12'000'000'345))),
            "Some(Instant { tv_sec: 12, tv_nsec: 345 })");
}

TEST(RapidValues, DurationTrackRemainingTime) {
  const Instant now = std::chrono::steady_clock::now();
  // Samples are interleaved, so the buffer holds frames times channels values. At 48000 Hz, 96000
  // frames last 2 s.
  auto clip = [](std::size_t frames, std::uint16_t channels, std::uint32_t rate) {
    Track t;
    t.samples = std::make_shared<const std::vector<float>>(frames * channels, 0.1f);
    t.channels = channels;
    t.sample_rate = rate;
    return t;
  };
  Track two_seconds = clip(96000, 2, 48000);
  ASSERT_TRUE(duration_track_remaining(two_seconds, now));
  EXPECT_EQ(*duration_track_remaining(two_seconds, now), std::chrono::nanoseconds(2s));
  // The start offset counts against the clip's length: 2 s less 0.5 s leaves 1.5 s.
  two_seconds.play.start_at = 0.5f;
  EXPECT_EQ(*duration_track_remaining(two_seconds, now), std::chrono::nanoseconds(1500ms));
  // Ten frames last well under a millisecond, so the 3 s can only come from the deadline, which
  // takes precedence over the length.
  Track with_deadline = clip(10, 2, 48000);
  with_deadline.deadline->set(now + 3s);
  EXPECT_EQ(*duration_track_remaining(with_deadline, now), std::chrono::nanoseconds(3s));

  // Each has no finite remaining time.
  Track passed = clip(96000, 2, 48000);
  // A deadline equal to now already counts as passed, and the result is empty rather than zero.
  passed.deadline->set(now);
  Track looping = clip(96000, 2, 48000);
  looping.looping = true;
  Track repeating = clip(96000, 2, 48000);
  repeating.auto_repeat->set(true);
  // A length in time needs a division by the rate and by the channel count, so a zero in either
  // must give an empty result.
  Track no_rate = clip(96000, 2, 0);
  Track no_channels = clip(0, 0, 48000);
  // A 1 s clip started at 1.0 s has exactly nothing left, which also counts as no remaining time.
  Track played_out = clip(48000, 2, 48000);
  played_out.play.start_at = 1.0f;
  Track empty = clip(0, 2, 48000);
  for (const Track* t : {&passed, &looping, &repeating, &no_rate, &no_channels, &played_out, &empty})
    EXPECT_FALSE(duration_track_remaining(*t, now));
}

// The suffix counts up from 1 until the name is free. Only the map's keys matter, so default
// tracks are enough to occupy names.
TEST(RapidValues, ReplaceNamesTakeASuffixWhenTaken) {
  TrackMap m;
  EXPECT_EQ(rapid_replace_name(m, "g", 1700000000123), "g__rapid_replace_1700000000123");
  m.emplace("g__rapid_replace_1700000000123", Track{});
  EXPECT_EQ(rapid_replace_name(m, "g", 1700000000123), "g__rapid_replace_1700000000123_1");
  m.emplace("g__rapid_replace_1700000000123_1", Track{});
  EXPECT_EQ(rapid_replace_name(m, "g", 1700000000123), "g__rapid_replace_1700000000123_2");
  // A value in seconds would be about a thousand times smaller and fail here, so the bound also
  // pins the unit.
  EXPECT_GT(rapid_unix_millis(), 1600000000000u);
}

TEST(RapidValues, ShotRegions) {
  struct Case {
    std::size_t samples;
    std::uint16_t channels;
    float start_at;
    std::optional<float> loop_start, loop_end;
    std::uint64_t start;
    // Absent means that no usable end was given, which stays apart from an end placed at the
    // clip's length.
    std::optional<std::uint64_t> end;
  };
  // 96000 stereo samples are 48000 frames, or 1 s. A start of 0.5 s is frame 24000, so position
  // 48000; an end of 0.75 s is frame 36000, so position 72000. A valid loop start does not move
  // the start: 0.25 with an end of 0.5 still begins at 0. An empty clip has no last frame to limit
  // the start to, so it gives 0.
  const Case cases[] = {
      {96000, 2, 0.0f, std::nullopt, std::nullopt, 0, std::nullopt},
      {96000, 2, 0.5f, std::nullopt, 0.75f, 2 * 24000, 2 * 36000},
      {96000, 2, 0.0f, 0.5f, 0.5f, 0, std::nullopt},   // loop start at the loop end: dropped
      {96000, 2, 0.0f, 0.75f, 0.5f, 0, std::nullopt},  // after it: dropped
      {96000, 2, 0.0f, 0.25f, 0.5f, 0, 2 * 24000},
      {96000, 2, 0.0f, std::nullopt, 9.0f, 0, 2 * 48000},                     // at most the clip's end
      {96000, 2, 5.0f, std::nullopt, std::nullopt, 2 * 47999, std::nullopt},  // at most the last frame
      {48000, 1, 0.5f, std::nullopt, std::nullopt, 2 * 24000, std::nullopt},  // mono counts two per frame
      {0, 2, 0.5f, std::nullopt, std::nullopt, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const ShotRegion r = rapid_shot_region(c.samples, c.channels, 48000, c.start_at, c.loop_start, c.loop_end);
    EXPECT_EQ(r.start, c.start) << c.start_at;
    EXPECT_EQ(r.end, c.end) << c.start_at << " " << c.loop_end.value_or(-1);
  }
}

TEST(RapidValues, PitchPlans) {
  struct Case {
    std::optional<float> stretch;
    bool formant;
    float pitch;
    float speed, ratio, semitones;
    bool vocoder;
  };
  // The ratio is 2 to the power of semitones / 12, so 12 gives 2 and -12 gives 0.5. A given
  // stretch becomes the speed and turns the vocoder on, even at pitch 0; a stretch of 0 is raised
  // to 0.0001. The formant flag alone needs a pitch other than 0 to turn it on.
  const Case cases[] = {
      {std::nullopt, false, 0.0f, 1.0f, 1.0f, 0.0f, false}, {std::nullopt, false, 12.0f, 1.0f, 2.0f, 12.0f, false},
      {std::nullopt, true, 5.0f, 1.0f, 1.0f, 0.0f, true},  // the shift is in the samples
      {std::nullopt, true, 0.0f, 1.0f, 1.0f, 0.0f, false},  {1.5f, false, -12.0f, 1.5f, 0.5f, -12.0f, true},
      {0.0f, false, 0.0f, 0.0001f, 1.0f, 0.0f, true},
  };
  for (const Case& c : cases) {
    const RapidPitchPlan p = rapid_pitch_plan(c.stretch, c.formant, c.pitch);
    EXPECT_FLOAT_EQ(p.speed, c.speed);
    EXPECT_FLOAT_EQ(p.ratio, c.ratio);
    EXPECT_FLOAT_EQ(p.semitones, c.semitones);
    EXPECT_EQ(p.vocoder, c.vocoder);
  }
}

}  // namespace
}  // namespace velmora
