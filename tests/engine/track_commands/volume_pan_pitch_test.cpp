// Volume, pan and pitch of tracks and the global sound volume.
#include "engine/track_commands/volume_pan_pitch.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/app/logs.hpp"
#include "engine/tracks/track_values.hpp"
#include "support/temp_dir.hpp"
#include "trackcmd_fixture.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackCommandTest;

// Checks what volume, pan, pitch and volume_all store and reply, partly through JSON requests and
// partly through direct calls with exact arguments. A change either lands in the plain value at
// once and clears that value's ramp, or, with a positive duration, leaves the plain value alone
// and sets a TimedRamp from the value now in force. The current_* functions then show what is
// heard at a chosen time, so no test has to wait. The last test turns on the debug log and
// compares the volume handlers' lines word for word.
class VolumePanPitch : public TrackCommandTest {};

TEST_F(VolumePanPitch, RepliesByTarget) {
  add_track("drum1");
  add_track("drum2");
  // A track really called "all" shows that the name is not a keyword here, and it counts as one of
  // the four that "*" reaches.
  add_track("all");
  add_track("Bass");
  struct Case {
    const char* request;
    const char* reply;
  };
  // Volume answers a pattern with "multiple tracks" even for one match, as with "B*", while pan
  // and pitch give the count. "d*r" reaches drum1 and drum2 although neither ends in r, so text
  // after the star is not tied to the end of the name. Names are case-sensitive, and volume_all
  // takes a negative value as it is.
  const Case cases[] = {
      {R"({"action":"volume","name":"drum1","volume":0.5})", "OK: volume set for 'drum1'"},
      {R"({"action":"volume","name":"drum*","volume":0.5})", "OK: volume set for multiple tracks"},
      {R"({"action":"volume","name":"B*","volume":0.5})", "OK: volume set for multiple tracks"},
      {R"({"action":"volume","name":"nope","volume":0.5})", "Error: 'nope' not found"},
      {R"({"action":"volume","volume":0.5})", "Error: '' not found"},
      {R"({"action":"volume","name":"bass"})", "Error: 'bass' not found"},
      {R"({"action":"volume","name":"x*","volume":0.5})", "Error: no tracks match 'x*'"},
      {R"({"action":"volume","name":"all","volume":0.5})", "OK: volume set for 'all'"},
      {R"({"action":"pan","name":"drum1","pan":-1})", "OK: pan set for 'drum1'"},
      {R"({"action":"pan","name":"d*r","pan":1})", "OK: pan set for 2 tracks"},
      {R"({"action":"pan","name":"Ba*","pan":1})", "OK: pan set for 1 tracks"},
      {R"({"action":"pan","name":"*","pan":0})", "OK: pan set for 4 tracks"},
      {R"({"action":"pan","name":"gone","pan":0})", "Error: 'gone' not found"},
      {R"({"action":"pan","name":"*kick","pan":0})", "Error: no tracks match '*kick'"},
      {R"({"action":"pitch","name":"drum2","semitones":3})", "OK: pitch set for 'drum2'"},
      {R"({"action":"pitch","name":"drum*","semitones":3})", "OK: pitch set for 2 tracks"},
      {R"({"action":"pitch","name":"DRUM1"})", "Error: 'DRUM1' not found"},
      {R"({"action":"pitch","name":"q*"})", "Error: no tracks match 'q*'"},
      {R"({"action":"volume_all","volume":0.25})", "OK: global sound volume=0.25"},
      {R"({"action":"volume_all"})", "OK: global sound volume=1"},
      {R"({"action":"volume_all","volume":-2.5})", "OK: global sound volume=-2.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
}

// The engine has no tracks here, so neither "all" nor "*" can pass as a request for everything.
TEST_F(VolumePanPitch, AllIsAnOrdinaryNameAndPatternsNeedNoTracks) {
  EXPECT_EQ(request(R"({"action":"volume","name":"all"})"), "Error: 'all' not found");
  EXPECT_EQ(request(R"({"action":"pan","name":"*"})"), "Error: no tracks match '*'");
}

TEST_F(VolumePanPitch, VolumeIsStoredAsGivenAndDefaultsToOne) {
  add_track("a");
  struct Case {
    const char* request;
    float stored;
  };
  // Values above 1 and below 0 are kept. A duration of 0 or less counts as no duration, so those
  // rows store at once and leave no fade behind.
  const Case cases[] = {
      {R"({"action":"volume","name":"a","volume":2.5})", 2.5f},
      {R"({"action":"volume","name":"a","volume":-1})", -1.0f},
      {R"({"action":"volume","name":"a"})", 1.0f},
      {R"({"action":"volume","name":"a","volume":0.3,"duration":0})", 0.3f},
      {R"({"action":"volume","name":"a","volume":0.7,"duration":-3})", 0.7f},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(request(c.request).rfind("OK: ", 0), 0u) << c.request;
    EXPECT_FLOAT_EQ(track("a").volume->get(), c.stored) << c.request;
    EXPECT_TRUE(track("a").volume_fade->get().idle()) << c.request;
  }
}

TEST_F(VolumePanPitch, TimedVolumeStartsFromTheRunningFade) {
  Track& t = add_track("a");
  // A fade-in from 0 to 1 over 2 s, begun 1 s ago: it stands at 0.5.
  t.volume->set(0.0f);
  const Instant begun = std::chrono::steady_clock::now() - 1s;
  t.volume_fade->set(TimedRamp{begun, 0.0f, 1.0f, 2.0f, 2});
  // Taken just before the call, so the check below proves that the new ramp begins now and does
  // not inherit the old start.
  const Instant before = std::chrono::steady_clock::now();
  EXPECT_EQ(cmd_volume("a", 0.2f, 2.0f, *engine), "OK: volume set for 'a'");
  const TimedRamp r = t.volume_fade->get();
  ASSERT_TRUE(r.start.has_value());
  EXPECT_GE(*r.start, before);
  // The old fade gains 0.5 a second, so a tolerance of 0.01 allows about 20 ms between setting it
  // up and the call.
  EXPECT_NEAR(r.from, 0.5f, 0.01f);
  EXPECT_FLOAT_EQ(r.to, 0.2f);
  EXPECT_FLOAT_EQ(r.seconds, 2.0f);
  // The new ramp does not take over the curve value 2 of the fade it replaces.
  EXPECT_EQ(r.curve, static_cast<std::uint8_t>(RampCurve::Unset));
  EXPECT_FLOAT_EQ(t.volume->get(), 0.0f) << "the plain cell waits for the control task";
  // Halfway through the 2 s, the gain is midway between 0.5 and 0.2, which is 0.35.
  EXPECT_NEAR(current_fade_gain(t, *r.start + 1s), 0.35f, 0.01f);
}

TEST_F(VolumePanPitch, ImmediateVolumeCancelsARunningFade) {
  Track& t = add_track("a");
  // A 10 s fade would still be running at the 5 s mark checked below, so a gain of 0.6 there
  // proves that it was cancelled and not just outlived.
  t.volume_fade->set(TimedRamp{std::chrono::steady_clock::now(), 0.0f, 1.0f, 10.0f, 2});
  EXPECT_EQ(cmd_volume("a", 0.6f, 0.0f, *engine), "OK: volume set for 'a'");
  EXPECT_TRUE(t.volume_fade->get().idle());
  EXPECT_FLOAT_EQ(current_fade_gain(t, std::chrono::steady_clock::now() + 5s), 0.6f);
}

TEST_F(VolumePanPitch, PatternVolumeReachesEveryMatchOnly) {
  add_track("fx_a");
  add_track("fx_b");
  add_track("music");
  EXPECT_EQ(request(R"({"action":"volume","name":"fx_*","volume":0.4,"duration":1.5})"),
            "OK: volume set for multiple tracks");
  for (const char* n : {"fx_a", "fx_b"}) {
    const TimedRamp r = track(n).volume_fade->get();
    EXPECT_TRUE(r.start.has_value()) << n;
    // No fade was running, so the ramp starts from the untouched volume of 1.
    EXPECT_FLOAT_EQ(r.from, 1.0f) << n;
    EXPECT_FLOAT_EQ(r.to, 0.4f) << n;
    EXPECT_FLOAT_EQ(r.seconds, 1.5f) << n;
  }
  EXPECT_TRUE(track("music").volume_fade->get().idle());
  EXPECT_FLOAT_EQ(track("music").volume->get(), 1.0f);
}

TEST_F(VolumePanPitch, PanAtOnceAndOverTime) {
  Track& t = add_track("a");
  EXPECT_EQ(request(R"({"action":"pan","name":"a","pan":-0.75})"), "OK: pan set for 'a'");
  EXPECT_FLOAT_EQ(t.pan->load(), -0.75f);
  EXPECT_TRUE(t.pan_ramp->get().idle());

  EXPECT_EQ(request(R"({"action":"pan","name":"a","pan":3,"duration":2})"), "OK: pan set for 'a'");
  TimedRamp r = t.pan_ramp->get();
  ASSERT_TRUE(r.start.has_value());
  EXPECT_FLOAT_EQ(r.from, -0.75f);
  EXPECT_FLOAT_EQ(r.to, 3.0f) << "pan is not clamped";
  EXPECT_FLOAT_EQ(r.seconds, 2.0f);
  // The timed pan leaves the plain value where it was; the new target is held by the ramp alone.
  EXPECT_FLOAT_EQ(t.pan->load(), -0.75f);

  // No pan: centre, and the ramp is cancelled.
  EXPECT_EQ(request(R"({"action":"pan","name":"a"})"), "OK: pan set for 'a'");
  EXPECT_FLOAT_EQ(t.pan->load(), 0.0f);
  EXPECT_TRUE(t.pan_ramp->get().idle());
}

TEST_F(VolumePanPitch, PitchRatiosFromSemitones) {
  add_track("a");
  struct Case {
    const char* request;
    float ratio;
    float semitones;
  };
  // The ratio is 2 to the power of semitones / 12, so 12 doubles and -12 halves. The pitch action
  // does not read the "pitch" field: given alone it yields 0 semitones and ratio 1, and next to
  // semitones it is ignored. This is the reverse of a play request, where pitch wins.
  const Case cases[] = {
      {R"({"action":"pitch","name":"a","semitones":12})", 2.0f, 12.0f},
      {R"({"action":"pitch","name":"a","semitones":-12})", 0.5f, -12.0f},
      {R"({"action":"pitch","name":"a","semitones":7})", std::exp2(7.0f / 12.0f), 7.0f},
      {R"({"action":"pitch","name":"a","pitch":5})", 1.0f, 0.0f},
      {R"({"action":"pitch","name":"a","pitch":5,"semitones":-3})", std::exp2(-3.0f / 12.0f), -3.0f},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(request(c.request), "OK: pitch set for 'a'") << c.request;
    const Track t = track("a");
    EXPECT_NEAR(t.pitch_ratio->get(), c.ratio, 1e-6) << c.request;
    EXPECT_FLOAT_EQ(t.semitones->get(), c.semitones) << c.request;
    EXPECT_TRUE(t.pitch_ramp->get().idle()) << c.request;
  }
}

TEST_F(VolumePanPitch, PitchLeavesFormantShiftAndRampsFromThePresentRatio) {
  Track& t = add_track("a");
  t.formant->set(true);
  // The two stored values disagree on purpose: 4 semitones would be a ratio of about 1.26, not
  // 1.5. That shows which of them is read, and in formant mode it is the semitones.
  t.semitones->set(4.0f);
  t.pitch_ratio->set(1.5f);
  EXPECT_FLOAT_EQ(current_pitch_semitones(t, std::chrono::steady_clock::now()), 4.0f);

  EXPECT_EQ(cmd_pitch("a", 12.0f, 3.0f, *engine), "OK: pitch set for 'a'");
  EXPECT_FALSE(t.formant->get());
  EXPECT_TRUE(t.pitch_override->load());
  // The stored semitones jump to the target at once, while the ratio stays at 1.5 and leaves the
  // way to 2 to the ramp.
  EXPECT_FLOAT_EQ(t.semitones->get(), 12.0f);
  const TimedRamp r = t.pitch_ramp->get();
  ASSERT_TRUE(r.start.has_value());
  EXPECT_FLOAT_EQ(r.from, 1.5f);
  EXPECT_FLOAT_EQ(r.to, 2.0f);
  EXPECT_FLOAT_EQ(r.seconds, 3.0f);
  EXPECT_FLOAT_EQ(t.pitch_ratio->get(), 1.5f);
  // From now on the semitones follow the ratio, not the stored value:
  // halfway the ramp stands at 1.75.
  EXPECT_NEAR(current_pitch_semitones(t, *r.start + 1500ms), 12.0f * std::log2(1.75f), 1e-4);
}

TEST_F(VolumePanPitch, GlobalVolumeIsStored) {
  EXPECT_EQ(cmd_volume_all(0.5f, *engine), "OK: global sound volume=0.5");
  EXPECT_FLOAT_EQ(engine->tracks.global_sound_volume.get(), 0.5f);
  // Leaving the volume out resets the global volume to 1; it does not keep the 0.5 set before.
  EXPECT_EQ(request(R"({"action":"volume_all"})"), "OK: global sound volume=1");
  EXPECT_FLOAT_EQ(engine->tracks.global_sound_volume.get(), 1.0f);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// The debug lines of the volume handlers, without their time stamps.
std::vector<std::string> logged_messages(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    // Cuts at the first "] ", so a later one inside the message survives. A line without it is
    // kept whole and would show up in the comparison.
    const auto at = line.find("] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 2));
  }
  return out;
}

TEST_F(VolumePanPitch, VolumeDebugLines) {
  test::TempDir tmp("velmora-trackcmd");
  const std::string log = tmp / "volume_debug.log";
  add_track("fx1");
  // Logging starts after the track is added and stops before the file is read, so the list begins
  // and ends with the log's own start and stop lines.
  cmd_debug_on(log, engine->log);
  cmd_volume("fx*", 0.5f, 2.0f, *engine);
  cmd_volume("nope*", 1.0f, 0.0f, *engine);
  cmd_volume("gone", 0.25f, 0.0f, *engine);
  cmd_volume("fx1", 0.125f, 0.0f, *engine);
  cmd_volume_all(0.75f, *engine);
  cmd_debug_off(engine->log);
  // The whole list is compared, so an extra, missing or reordered line fails. A pattern logs its
  // prefix without the star, the match count, and a line for the track it sets; an exact name logs
  // only its entry and its result. Numbers appear in short form, 2 and not 2.0.
  const std::vector<std::string> expected = {
      "Debug logging started, writing to: " + log,
      "cmd_volume ENTER: name='fx*', new_volume=0.5, duration=2",
      "cmd_volume: pattern match with prefix='fx'",
      "cmd_volume: found 1 matching tracks",
      "cmd_volume: set volume=0.5 for track 'fx1'",
      "cmd_volume: OK: volume set for multiple tracks",
      "cmd_volume ENTER: name='nope*', new_volume=1, duration=0",
      "cmd_volume: pattern match with prefix='nope'",
      "cmd_volume: found 0 matching tracks",
      "cmd_volume: ERROR - no tracks match 'nope*'",
      "cmd_volume ENTER: name='gone', new_volume=0.25, duration=0",
      "cmd_volume: ERROR - 'gone' not found",
      "cmd_volume ENTER: name='fx1', new_volume=0.125, duration=0",
      "cmd_volume: OK: volume set for 'fx1'",
      "cmd_volume_all ENTER: volume=0.75",
      "cmd_volume_all: OK: global sound volume=0.75",
      "Debug logging stopped",
  };
  EXPECT_EQ(logged_messages(log), expected);
  std::remove(log.c_str());
}

}  // namespace
}  // namespace velmora
