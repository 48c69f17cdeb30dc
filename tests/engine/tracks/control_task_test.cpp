// The control loop's steps, driven with chosen instants over a fake output.
#include "engine/tracks/control_task.hpp"

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_map.hpp"
#include "track_test_env.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;
using Next = TrackControl::Next;
using namespace std::chrono_literals;

// Tests hand a Track to a TrackControl and pass each step the instant it should believe in, so
// fades lasting seconds are checked without sleeping. The last two tests run the spawned task in
// real time instead.
class ControlTest : public ::testing::Test {
 protected:
  TrackTestEnv env;

  // A registered track on a new sink; `playing` gives it 10 s of silence.
  Track make_track(const std::string& name, bool playing) {
    Track t;
    // The instance id tells apart two tracks that share a name, since insert_or_assign below
    // replaces the map entry of an earlier one. The sink of that earlier track is not stopped
    // here.
    t.instance_id = next_instance_id(env.engine->tracks.track_id_counter);
    t.sink = create_sink(env.engine->output).value();
    if (playing) append_silence(t, 10.0);
    t.name->set(name);
    env.engine->tracks.track_map.write([&](TrackMap& m) { m.insert_or_assign(name, t); });
    return t;
  }
  // The content is silent because these tests only need a sink that is not drained. The length
  // counts both channels: 10 s at 48000 Hz is 480000 frames, or 960000 samples.
  void append_silence(const Track& t, double seconds) {
    auto buf = std::make_shared<const std::vector<float>>(static_cast<std::size_t>(seconds * 48000) * 2, 0.0f);
    t.sink->append(build_track_source(buf, 2, 48000, nullptr, 0, std::nullopt, t.cursor, env.engine->playback_tap));
  }
  // Setting start is what makes the ramp active; a finished ramp is recognised by its start being
  // empty again.
  static TimedRamp ramp(Instant start, float from, float to, float seconds) {
    TimedRamp r;
    r.start = start;
    r.from = from;
    r.to = to;
    r.seconds = seconds;
    return r;
  }
};

// Both 0.001 and 0 count as silence, so a fade that reaches either one ends the track, while a
// target of 0.5 lets it go on. Halfway through the one second fade to 0.5 the gain is 0.5 * (1 +
// 0.5) = 0.75.
TEST_F(ControlTest, FadeCompletingAtSilenceEndsTheTrackOtherwiseWritesItsTarget) {
  struct Case {
    float to;
    Next expect;
  };
  for (const Case c : {Case{0.001f, Next::End}, Case{0.0f, Next::End}, Case{0.5f, Next::Tick}}) {
    Track t = make_track("fade", true);
    const Instant t0 = std::chrono::steady_clock::now();
    t.volume_fade->set(ramp(t0, 1.0f, c.to, 1.0f));
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(t0 + 500ms), Next::Tick) << c.to;
    EXPECT_NEAR(t.effective_gain->load(), 0.5f * (1.0f + c.to), 1e-3) << c.to;
    EXPECT_EQ(ctl.control_round(t0 + 1100ms), c.expect) << c.to;
    // The target is stored in volume in each case, also when the round returns End. With the fade
    // cleared as well, later rounds would use this plain volume.
    EXPECT_FLOAT_EQ(t.volume->get(), c.to);
    EXPECT_FALSE(t.volume_fade->get().start.has_value());
  }
}

TEST_F(ControlTest, GainIsVolumeTimesGlobalAndNeverNegativeOrNaN) {
  struct Case {
    float volume, global, gain;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Two factors of 0.5 give 0.25. A negative volume, or a NaN in either factor, must come out as
  // gain 0 and must not end the track.
  for (const Case c : {Case{0.5f, 1.0f, 0.5f}, Case{0.5f, 0.5f, 0.25f}, Case{-1.0f, 1.0f, 0.0f}, Case{nan, 1.0f, 0.0f},
                       Case{1.0f, nan, 0.0f}}) {
    Track t = make_track("g", true);
    t.volume->set(c.volume);
    env.engine->tracks.global_sound_volume.set(c.global);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(std::chrono::steady_clock::now()), Next::Tick);
    EXPECT_FLOAT_EQ(t.effective_gain->load(), c.gain) << c.volume << " " << c.global;
  }
  env.engine->tracks.global_sound_volume.set(1.0f);
}

TEST_F(ControlTest, TheFileGainStaysUnderEveryVolume) {
  // A file at -11.3 dB: plain volume, a fade, an LFO and an automation
  // envelope each give their value times the file gain.
  const float fg = std::pow(10.0f, -11.3f / 20.0f);
  Track t = make_track("fg", true);
  t.file_gain->set(fg);
  t.volume->set(0.4f);
  TrackControl ctl(t, env.engine);
  const Instant t0 = std::chrono::steady_clock::now();
  // The file gain is 10^(-11.3 / 20), about 0.272, so a volume of 0.4 gives a gain of about 0.109.
  EXPECT_EQ(ctl.control_round(t0), Next::Tick);
  EXPECT_NEAR(t.effective_gain->load(), 0.4f * fg, 1e-6);
  t.volume->set(0.8f);  // as the volume command writes it
  EXPECT_EQ(ctl.control_round(t0), Next::Tick);
  // Doubling the volume from 0.4 to 0.8 adds 20 * log10(2) = 6.0206 dB. The file gain is in both
  // terms of the quotient and cancels out only if the round applied it again.
  EXPECT_NEAR(20.0f * std::log10(t.effective_gain->load() / (0.4f * fg)), 6.0206f, 1e-3);
  t.volume_fade->set(ramp(t0, 0.8f, 0.2f, 1.0f));
  EXPECT_EQ(ctl.control_round(t0 + 500ms), Next::Tick);
  // Halfway from 0.8 to 0.2 is 0.5, which takes the place of the stored volume but is still
  // multiplied by the file gain.
  EXPECT_NEAR(t.effective_gain->load(), 0.5f * fg, 1e-4);
  EXPECT_EQ(ctl.control_round(t0 + 1100ms), Next::Tick);
  EXPECT_FLOAT_EQ(t.volume->get(), 0.2f);  // the volume alone: the file gain stays apart
  EXPECT_NEAR(t.effective_gain->load(), 0.2f * fg, 1e-6);
  LfoState lfo;
  lfo.enabled = true;
  lfo.speed = 0.0f;  // constant: halfway between min and max
  lfo.min = 0.5f;
  lfo.max = 0.5f;
  lfo.origin = t0;
  t.volume_lfo->store(lfo);
  EXPECT_EQ(ctl.control_round(t0 + 1200ms), Next::Tick);
  // The LFO multiplies the volume the fade left behind: 0.2 * 0.5 = 0.1, times the file gain.
  EXPECT_NEAR(t.effective_gain->load(), 0.1f * fg, 1e-6);
  t.volume_lfo->store(std::nullopt);
  t.volume_automation->set(make_automation_envelope({{0.0f, 0.6f}, {10.0f, 0.6f}}, t0, false, false));
  EXPECT_EQ(ctl.control_round(t0 + 1300ms), Next::Tick);
  // Automation stands in for the volume: the gain is 0.6 times the file gain, not 0.6 * 0.2 times
  // it.
  EXPECT_NEAR(t.effective_gain->load(), 0.6f * fg, 1e-5);
}

TEST_F(ControlTest, ASpeechTrackFollowsTheGlobalSpeechVolume) {
  env.engine->tracks.global_sound_volume.set(0.25f);
  env.engine->tracks.global_speech_volume.set(0.5f);
  // The two globals differ so that a mix-up shows: 0.8 * 0.5 = 0.4 for speech and 0.8 * 0.25 = 0.2
  // for other sounds.
  for (const bool speech : {false, true}) {
    Track t = make_track("s", true);
    t.speech = speech;
    t.volume->set(0.8f);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(std::chrono::steady_clock::now()), Next::Tick);
    EXPECT_FLOAT_EQ(t.effective_gain->load(), speech ? 0.4f : 0.2f) << speech;
  }
  env.engine->tracks.global_sound_volume.set(1.0f);
  env.engine->tracks.global_speech_volume.set(1.0f);
}

TEST_F(ControlTest, ModulationOrderAutomationReplacesFadeAndLfo) {
  Track t = make_track("mod", true);
  const Instant t0 = std::chrono::steady_clock::now();
  // A flat ramp from 0.2 to 0.2 that is still running at 1 s gives a known fade value. The LFO
  // scales it by 0.5 to 0.1, and automation later replaces that product with 0.7.
  t.volume_fade->set(ramp(t0, 0.2f, 0.2f, 10.0f));
  LfoState lfo;
  lfo.enabled = true;
  lfo.speed = 0.0f;  // constant: sin(0) = 0 -> halfway between min and max
  lfo.min = 0.0f;
  lfo.max = 1.0f;
  lfo.origin = t0;
  t.volume_lfo->store(lfo);
  TrackControl ctl(t, env.engine);
  ctl.control_round(t0 + 1s);
  EXPECT_NEAR(t.effective_gain->load(), 0.2f * 0.5f, 1e-4);
  AutomationEnvelope env_pts;
  env_pts.points = {{0.0f, 0.7f}, {10.0f, 0.7f}};
  env_pts.start = t0;
  t.volume_automation->set(env_pts);
  // The same instant is used again, so the jump from 0.1 to 0.7 comes from the envelope and not
  // from time passing.
  ctl.control_round(t0 + 1s);
  EXPECT_NEAR(t.effective_gain->load(), 0.7f, 1e-4);
  // Pitch: the automation replaces the pitch ramp; the sink follows.
  t.pitch_ramp->set(ramp(t0, 1.0f, 1.0f, 10.0f));
  AutomationEnvelope pitch;
  // Pitch points are in semitones, so 12 becomes a speed of 2^(12 / 12) = 2. A single point holds
  // its value, here one second after the start.
  pitch.points = {{0.0f, 12.0f}};
  pitch.pitch = true;
  pitch.start = t0;
  t.pitch_automation->set(pitch);
  ctl.control_round(t0 + 1s);
  EXPECT_NEAR(t.sink->speed(), 2.0f, 1e-4);
  // Pan automation overrides the pan ramp.
  t.pan_ramp->set(ramp(t0, -1.0f, -1.0f, 10.0f));
  AutomationEnvelope pan;
  pan.points = {{0.0f, 0.25f}};
  pan.start = t0;
  t.pan_automation->set(pan);
  ctl.control_round(t0 + 1s);
  EXPECT_FLOAT_EQ(t.pan->load(), 0.25f);
}

TEST_F(ControlTest, PanAndPitchRampsAdvanceAndFinish) {
  Track t = make_track("ramps", true);
  const Instant t0 = std::chrono::steady_clock::now();
  t.pan_ramp->set(ramp(t0, -1.0f, 1.0f, 2.0f));
  t.pitch_ramp->set(ramp(t0, 1.0f, 2.0f, 2.0f));
  TrackControl ctl(t, env.engine);
  // A running ramp asks for the fast tick so that it moves in small steps; once both ramps have
  // finished, the slow tick is enough.
  EXPECT_EQ(ctl.tick(), TrackControl::kFastTick);
  ctl.control_round(t0 + 1s);
  EXPECT_NEAR(t.pan->load(), 0.0f, 1e-4);
  EXPECT_NEAR(t.sink->speed(), 1.5f, 1e-4);
  // While the ramp runs only the sink's speed moves, here to 1.5. The stored pitch_ratio stays at
  // 1 until the ramp completes and then takes its target of 2.
  EXPECT_FLOAT_EQ(t.pitch_ratio->get(), 1.0f);
  ctl.control_round(t0 + 3s);
  EXPECT_FLOAT_EQ(t.pan->load(), 1.0f);
  EXPECT_FLOAT_EQ(t.pitch_ratio->get(), 2.0f);
  EXPECT_FALSE(t.pan_ramp->get().start);
  EXPECT_FALSE(t.pitch_ramp->get().start);
  EXPECT_EQ(ctl.tick(), TrackControl::kSlowTick);
}

TEST_F(ControlTest, NaturalEndLoopingAndHold) {
  struct Case {
    bool playing, looping, rapid_group, rapid_active, auto_repeat;
    Next expect;
  };
  // A drained sink ends the track unless looping, auto_repeat or an active rapid group holds it.
  // The first case shows that rapid_active counts for nothing without rapid_group, the fifth that
  // a rapid group lets go once it is inactive.
  for (const Case c :
       {Case{false, false, false, true, false, Next::End}, Case{true, false, false, true, false, Next::Tick},
        Case{false, true, false, true, false, Next::Tick}, Case{false, false, true, true, false, Next::Tick},
        Case{false, false, true, false, false, Next::End}, Case{false, false, false, true, true, Next::Tick}}) {
    Track t = make_track("n", c.playing);
    // Plain members are set before the control is built, so the test holds whether the control
    // keeps a copy of the track or a reference to it.
    t.looping = c.looping;
    t.rapid_group = c.rapid_group;
    t.rapid_active->store(c.rapid_active);
    t.auto_repeat->set(c.auto_repeat);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(std::chrono::steady_clock::now()), c.expect)
        << c.playing << c.looping << c.rapid_group << c.rapid_active << c.auto_repeat;
  }
}

TEST_F(ControlTest, DeadlineStopsAtOnceOrLetsTheCurrentRepeatFinish) {
  const Instant now = std::chrono::steady_clock::now();
  {
    Track t = make_track("d1", true);
    // With no repeat pending, a deadline that has passed stops the sink in the same round and ends
    // the track.
    t.deadline->set(now - 1ms);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(now), Next::End);
    EXPECT_TRUE(t.sink->is_stopped());
  }
  {
    Track t = make_track("d2", true);
    t.deadline->set(now - 1ms);
    // For a repeating track the deadline only clears auto_repeat. The sink keeps playing, and the
    // track can then end like any other once it has drained.
    t.auto_repeat->set(true);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(now), Next::Tick);
    EXPECT_FALSE(t.auto_repeat->get());
    EXPECT_FALSE(t.sink->is_stopped());
  }
  {
    Track t = make_track("d3", true);
    t.deadline->set(now - 1ms);
    // In a rapid group two flags keep the track alive, so the deadline has to clear both; leaving
    // either one set would hold the drained track open.
    t.rapid_group = true;
    t.auto_repeat->set(true);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(now), Next::Tick);
    EXPECT_FALSE(t.rapid_active->load());
    EXPECT_FALSE(t.auto_repeat->get());
  }
  {
    Track t = make_track("d4", true);
    t.deadline->set(now + 1s);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.control_round(now), Next::Tick);
  }
}

TEST_F(ControlTest, PausedTrackRunsNoRound) {
  Track t = make_track("p", false);  // drained: a round would end it
  t.paused_at->set(std::chrono::steady_clock::now());
  // The stored gain of 0.3 differs from what a volume of 0.9 would produce, so finding it
  // unchanged shows that no round wrote the gain.
  t.effective_gain->store(0.3f);
  t.volume->set(0.9f);
  TrackControl ctl(t, env.engine);
  EXPECT_EQ(ctl.after_tick(std::chrono::steady_clock::now()), Next::Tick);
  EXPECT_FLOAT_EQ(t.effective_gain->load(), 0.3f);
  t.paused_at->set(std::nullopt);
  EXPECT_EQ(ctl.after_tick(std::chrono::steady_clock::now()), Next::End);
}

TEST_F(ControlTest, ReplacedOrRemovedTrackExitsUnlessSoftStopped) {
  Track old_t = make_track("r", true);
  TrackControl ctl(old_t, env.engine);
  EXPECT_EQ(ctl.after_tick(std::chrono::steady_clock::now()), Next::Tick);
  Track new_t = make_track("r", true);  // same name, new instance
  // The map now holds another instance id under this name, so the old control ends although its
  // own sink still has audio.
  EXPECT_EQ(ctl.after_tick(std::chrono::steady_clock::now()), Next::End);
  EXPECT_EQ(ctl.last_exit_reason(), "update_track_effects: 'r' exiting (track replaced/removed)");
  ctl.finish();
  // finish must compare instance ids before it removes anything; going by name alone would delete
  // the new track's entry and leave its sink playing with no track in the map.
  ASSERT_TRUE(env.track("r"));
  EXPECT_EQ(env.track("r")->instance_id, new_t.instance_id);
  EXPECT_TRUE(old_t.sink->is_stopped());
  EXPECT_FALSE(new_t.sink->is_stopped());

  // Removed from the map with soft_stop set: keeps running until drained.
  Track s = make_track("s", true);
  s.soft_stop->set(true);
  remove_and_stop_track(*env.engine, "s");
  TrackControl soft(s, env.engine);
  // remove_and_stop_track stopped the sink: it is empty, so the task exits.
  EXPECT_EQ(soft.after_tick(std::chrono::steady_clock::now()), Next::End);
  EXPECT_EQ(soft.last_exit_reason(), "update_track_effects: 's' exiting (soft stop empty)");

  Track s2 = make_track("s2", true);
  s2.soft_stop->set(true);
  // Erasing the entry directly leaves the sink filled, unlike remove_and_stop_track above. The
  // control therefore finds its track gone but audio left, and goes on until the sink is stopped.
  env.engine->tracks.track_map.write([](TrackMap& m) { m.erase("s2"); });
  TrackControl soft2(s2, env.engine);
  EXPECT_EQ(soft2.after_tick(std::chrono::steady_clock::now()), Next::Tick);
  s2.sink->stop();
  EXPECT_EQ(soft2.after_tick(std::chrono::steady_clock::now()), Next::End);
}

// A soft stop waits for the sink to drain, which a loop that keeps repeating would put off for
// good, so after_tick raises finish_loop.
TEST_F(ControlTest, SoftStopOfALoopingTrackAsksItsSourceToFinishThePass) {
  Track t = make_track("loop", true);
  t.looping = true;
  t.soft_stop->set(true);
  TrackControl ctl(t, env.engine);
  ctl.after_tick(std::chrono::steady_clock::now());
  EXPECT_TRUE(t.finish_loop->load());
}

TEST_F(ControlTest, FinishRemovesOnlyItsOwnInstanceAndStopsExtraSinks) {
  Track t = make_track("f", true);
  auto extra = create_sink(env.engine->output).value();
  // This track is never put in the map; it only lends its sink and cursor to append_silence so
  // that the extra sink has something to play.
  Track extra_holder;
  extra_holder.sink = extra;
  append_silence(extra_holder, 1.0);
  t.extra_sinks->set({extra});
  TrackControl ctl(t, env.engine);
  ctl.finish();
  EXPECT_FALSE(env.track("f"));
  EXPECT_TRUE(t.sink->is_stopped());
  EXPECT_TRUE(extra->is_stopped());
}

TEST_F(ControlTest, FinishedExtraSinksArePruned) {
  Track t = make_track("x", true);
  auto done = create_sink(env.engine->output).value();
  auto busy = create_sink(env.engine->output).value();
  Track b;
  b.sink = busy;
  append_silence(b, 5.0);
  // The first sink never received a source and counts as finished; the second holds 5 s of audio
  // and must survive the pruning.
  t.extra_sinks->set({done, busy});
  TrackControl ctl(t, env.engine);
  ctl.after_tick(std::chrono::steady_clock::now());
  auto left = t.extra_sinks->get();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], busy);
}

// Stopping the sink alone would not end this track, because auto_repeat and an active rapid group
// each hold a drained one. Both flags are cleared along with the stop.
TEST_F(ControlTest, StopTrackAudioReleasesAHeldTrack) {
  Track t = make_track("h", true);
  t.rapid_group = true;
  t.auto_repeat->set(true);
  stop_track_audio(t);
  EXPECT_FALSE(t.rapid_active->load());
  EXPECT_FALSE(t.auto_repeat->get());
  EXPECT_TRUE(t.sink->is_stopped());
}

TEST_F(ControlTest, CurrentFadeGainFollowsARunningFade) {
  Track t = make_track("c", true);
  t.volume->set(0.8f);
  const Instant t0 = std::chrono::steady_clock::now();
  EXPECT_FLOAT_EQ(current_fade_gain(t, t0), 0.8f);
  t.volume_fade->set(ramp(t0, 1.0f, 0.0f, 2.0f));
  // A quarter of the way through a 2 s fade from 1 to 0 gives 0.75, and the stored volume of 0.8
  // is ignored. Instants outside the fade are clamped to its ends, as the next two checks show.
  EXPECT_NEAR(current_fade_gain(t, t0 + 500ms), 0.75f, 1e-4);
  EXPECT_FLOAT_EQ(current_fade_gain(t, t0 - 1s), 1.0f);
  EXPECT_FLOAT_EQ(current_fade_gain(t, t0 + 5s), 0.0f);
}

TEST_F(ControlTest, EndActionIsStored) {
  Track t;
  auto alive = std::make_shared<std::atomic<bool>>(true);
  set_track_end_action(*t.end_action, 1, std::string("outro"), alive);
  auto v = t.end_action->get();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->mode, 1);
  EXPECT_EQ(v->track, "outro");
  // Compares pointers: the action shares the caller's flag, so clearing that flag elsewhere is
  // seen through the stored action.
  EXPECT_EQ(v->alive, alive);
}

TEST_F(ControlTest, OnlyAStopOfTheIntroEndsTheMusicSequence) {
  // Mode 0 is the intro, and only there does the call clear the shared alive flag; modes 1 and 2
  // leave it set.
  for (std::uint8_t phase : {0, 1, 2}) {
    Track t;
    auto alive = std::make_shared<std::atomic<bool>>(true);
    set_track_end_action(*t.end_action, phase, std::nullopt, alive);
    end_music_sequence_at_intro(t);
    EXPECT_EQ(alive->load(), phase != 0) << int(phase);
  }
  Track plain;  // no music phase: nothing to end
  end_music_sequence_at_intro(plain);
}

TEST_F(ControlTest, TieGateHookRunsOnlyForTiedTracks) {
  static int calls = 0;
  // Being static, the counter is reachable from a lambda without captures, but it also outlives
  // the test, so a repeated run in the same process has to start from zero.
  calls = 0;
  env.engine->hooks.tie_gate = [](const Track&, TrackContext&, Instant) { ++calls; };
  Track t = make_track("tie", true);
  TrackControl ctl(t, env.engine);
  ctl.after_tick(std::chrono::steady_clock::now());
  EXPECT_EQ(calls, 0);
  t.tie->set(TieLink{});
  ctl.after_tick(std::chrono::steady_clock::now());
  EXPECT_EQ(calls, 1);
}

// Repeats: the step before the load.
TEST_F(ControlTest, RepeatStepWaitsForDrainDelayAndDeadline) {
  const std::string a = env.write_tone("a.wav", 0.05);
  const std::string b = env.write_tone("b.wav", 0.05);
  const std::string pattern = (env.dir / "*.wav").string();
  const Instant now = std::chrono::steady_clock::now();
  {
    // There is still audio in the sink, so the step waits and chooses no file.
    Track t = make_track("busy", true);
    t.auto_repeat->set(true);
    t.repeat_pattern->set(pattern);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.repeat_step(now), Next::Tick);
  }
  {
    Track t = make_track("delay", false);
    t.auto_repeat->set(true);
    t.repeat_pattern->set(pattern);
    t.repeat_delay->set(3.0f);
    // The track started 1 s ago and the delay is 3 s, so the repeat is not due now. At 2.1 s from
    // now 3.1 s have passed and the step returns Reload with a path chosen.
    t.started_at->set(now - 1s);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.repeat_step(now), Next::Tick);
    EXPECT_EQ(ctl.repeat_step(now + 2100ms), Next::Reload);
    EXPECT_TRUE(ctl.reload_path() == a || ctl.reload_path() == b) << ctl.reload_path();
  }
  {
    Track t = make_track("near", false);
    t.auto_repeat->set(true);
    t.repeat_pattern->set(pattern);
    // With only 400 ms left the step starts no further repeat, yet it keeps auto_repeat set
    // because the deadline itself has not passed.
    t.deadline->set(now + 400ms);
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.repeat_step(now), Next::Tick);
    EXPECT_TRUE(t.auto_repeat->get());
  }
  {
    Track t = make_track("past", false);
    t.auto_repeat->set(true);
    t.repeat_pattern->set(pattern);
    t.deadline->set(now - 1ms);
    TrackControl ctl(t, env.engine);
    // Once the deadline has passed, the step ends the track and clears auto_repeat, even though
    // matching files exist.
    EXPECT_EQ(ctl.repeat_step(now), Next::End);
    EXPECT_FALSE(t.auto_repeat->get());
  }
  {
    Track t = make_track("gone", false);
    t.auto_repeat->set(true);
    t.repeat_pattern->set((env.dir / "nothing*.wav").string());
    TrackControl ctl(t, env.engine);
    EXPECT_EQ(ctl.repeat_step(now), Next::Tick);  // retried next tick
  }
}

TEST_F(ControlTest, RepeatPicksEveryMatchOverManyDraws) {
  const std::string a = env.write_tone("a.wav", 0.05);
  const std::string b = env.write_tone("b.wav", 0.05);
  Track t = make_track("pick", false);
  t.auto_repeat->set(true);
  t.repeat_pattern->set((env.dir / "*.wav").string());
  TrackControl ctl(t, env.engine);
  std::set<std::string> seen;
  // If both files are equally likely, 64 draws miss one of them with a chance of about 2^-63. No
  // reload is started in between, so the sink stays drained and each call can choose again.
  for (int i = 0; i < 64; ++i) {
    ASSERT_EQ(ctl.repeat_step(std::chrono::steady_clock::now()), Next::Reload);
    seen.insert(ctl.reload_path());
  }
  EXPECT_EQ(seen, (std::set<std::string>{a, b}));
}

TEST_F(ControlTest, ReloadedSoundDrawsNewValuesAndPlaysOnTheSameSink) {
  Track t = make_track("reload", false);
  t.auto_repeat->set(true);
  // Two numbers form a range to draw from, so the checks below test bounds; a single number gives
  // a fixed value.
  t.play.volume_expr = "0.2,0.4";
  t.play.pan_expr = "-0.5";
  t.play.pitch_expr = "12";
  t.repeat_delay_expr->set(std::string("1,2"));
  DecodedAudio clip;
  clip.samples.assign(2 * 4800, 0.1f);
  clip.sample_rate = 24000;
  clip.channels = 2;
  TrackControl ctl(t, env.engine);
  const Instant now = std::chrono::steady_clock::now();
  const TrackControl::ReloadedSound sound{std::make_shared<const std::vector<float>>(clip.samples), clip.channels,
                                          clip.sample_rate, std::nullopt};
  // The pitch is drawn first and passed in. Twelve semitones give a ratio of 2, which becomes the
  // sink's speed as well as the stored pitch_ratio.
  ASSERT_TRUE(ctl.start_reloaded(sound, "/x/y.wav", ctl.draw_reload_pitch(now), now));
  EXPECT_EQ(t.current_file->get(), "/x/y.wav");
  // current_len counts samples over both channels: 4800 frames * 2 = 9600.
  EXPECT_EQ(t.current_len->get(), 9600u);
  EXPECT_EQ(t.current_rate->get(), 24000u);
  EXPECT_EQ(t.output_rate->load(), 24000u);
  EXPECT_FLOAT_EQ(t.semitones->get(), 12.0f);
  EXPECT_FLOAT_EQ(t.pitch_ratio->get(), 2.0f);
  EXPECT_FLOAT_EQ(t.sink->speed(), 2.0f);
  EXPECT_GE(t.volume->get(), 0.2f);
  EXPECT_LE(t.volume->get(), 0.4f);
  // The gain is already in place when the sound starts, without waiting for a control round;
  // otherwise the new clip would begin at the old level.
  EXPECT_FLOAT_EQ(t.effective_gain->load(), t.volume->get());
  EXPECT_FLOAT_EQ(t.pan->load(), -0.5f);
  ASSERT_TRUE(t.repeat_delay->get());
  EXPECT_GE(*t.repeat_delay->get(), 1.0f);
  EXPECT_LE(*t.repeat_delay->get(), 2.0f);
  EXPECT_EQ(t.started_at->get(), now);
  EXPECT_EQ(t.sink->len(), 1u);
  // With the pitch expression disabled the current pitch stays.
  t.pitch_override->store(true);
  // If this expression were evaluated the pitch would drop to 0 semitones, so the 12 left from the
  // first reload shows that it was skipped.
  t.play.pitch_expr = "0";
  ASSERT_TRUE(ctl.start_reloaded(sound, "/x/z.wav", ctl.draw_reload_pitch(now), now));
  EXPECT_NEAR(t.semitones->get(), 12.0f, 1e-4);
}

TEST_F(ControlTest, AReloadTakesTheNewFilesGain) {
  Track t = make_track("reload_gain", false);
  t.auto_repeat->set(true);
  t.volume->set(0.8f);
  // This differs from each expected gain, so a value left over from the file before would be
  // noticed.
  t.file_gain->set(0.25f);  // the file before
  // The manifest holds decibels: -6.0206 dB is a factor of 0.5, and the +6.0206 dB in the metadata
  // below is a factor of 2.
  env.engine->tracks.applied_gain_manifest.write([](GainManifestMap& m) { m["/x/listed.wav"] = -6.0206; });
  DecodedAudio clip;
  clip.samples.assign(2 * 4800, 0.1f);
  clip.sample_rate = 48000;
  clip.channels = 2;
  DecodedAudio own = clip;
  own.metadata = VwavMetadata{};
  own.metadata->gain_db = 6.0206f;
  struct Case {
    const char* what;
    const DecodedAudio& audio;
    std::string path;
    float gain;
  };
  const Case cases[] = {
      {"a manifest entry", clip, "/x/listed.wav", 0.5f},
      {"a VWAV gain_db, over the manifest", own, "/x/listed.wav", 2.0f},
      {"neither", clip, "/x/other.wav", 1.0f},
  };
  TrackControl ctl(t, env.engine);
  // The cases share one track in this order, so the last must bring the file gain back to 1 after
  // the 2.0 of the case before it. The volume stays at 0.8 throughout, giving 0.4, 1.6 and 0.8.
  for (const Case& c : cases) {
    const Instant now = std::chrono::steady_clock::now();
    const TrackControl::ReloadedSound sound{std::make_shared<const std::vector<float>>(c.audio.samples),
                                            c.audio.channels, c.audio.sample_rate, c.audio.metadata};
    ASSERT_TRUE(ctl.start_reloaded(sound, c.path, ctl.draw_reload_pitch(now), now)) << c.what;
    EXPECT_NEAR(t.file_gain->get(), c.gain, 1e-4) << c.what;
    EXPECT_FLOAT_EQ(t.volume->get(), 0.8f) << c.what;
    EXPECT_NEAR(t.effective_gain->load(), 0.8f * c.gain, 1e-4) << c.what;
  }
  env.engine->tracks.applied_gain_manifest.set({});
}

// A stretched track's repeat goes through the vocoder on the blocking pool:
// 4800 frames make 15 analysis frames, stretched by 1.5 to 14 x 384 + 1024
// (the pitch of +12 then goes through the speed).
// With formant and +12 semitones the clip keeps its length, already an
// octave up, so it plays at speed 1.
TEST_F(ControlTest, ReloadOfAStretchedTrackRunsTheVocoder) {
  struct Case {
    const char* what;
    std::optional<float> stretch;
    bool formant;
    std::size_t samples;
    float speed;
  };
  // Sample counts cover both channels. The length is only roughly kept: the stretched clip has
  // 6400 frames where 4800 * 1.5 would be 7200, and the formant clip has 4096.
  const Case cases[] = {
      {"stretch 1.5, pitch by speed", 1.5f, false, 2 * 6400, 2.0f},
      {"formant +12", std::nullopt, true, 2 * 4096, 1.0f},
  };
  for (const auto& c : cases) {
    Track t = make_track(c.what, false);
    t.play.time_stretch = c.stretch;
    t.formant->set(c.formant);
    t.play.pitch_expr = "12";
    DecodedAudio clip;
    clip.samples.assign(2 * 4800, 0.1f);
    clip.sample_rate = 24000;
    clip.channels = 2;
    TrackControl ctl(t, env.engine);
    ASSERT_TRUE(env.run(start_reloaded_sound(ctl, std::make_shared<const DecodedAudio>(clip), "/x/s.wav"))) << c.what;
    EXPECT_EQ(t.current_len->get(), c.samples) << c.what;
    EXPECT_FLOAT_EQ(t.sink->speed(), c.speed) << c.what;
    EXPECT_EQ(t.sink->len(), 1u) << c.what;
  }
  // A clip without a rate starts nothing, and the vocoder never runs.
  Track t = make_track("norate", false);
  t.play.time_stretch = 1.5f;
  DecodedAudio clip;
  clip.samples.assign(2 * 480, 0.1f);
  clip.channels = 2;
  clip.sample_rate = 0;
  TrackControl ctl(t, env.engine);
  EXPECT_FALSE(env.run(start_reloaded_sound(ctl, std::make_shared<const DecodedAudio>(clip), "/x.wav")));
  EXPECT_EQ(t.sink->len(), 0u);
}

// The task itself: a short clip ends on its own and leaves the map.
TEST_F(ControlTest, TaskRemovesTheTrackAtItsNaturalEnd) {
  Track t = make_track("task", false);
  // The clip is appended before the task is spawned, since a round that found the sink drained
  // would end the track at once.
  append_silence(t, 0.1);
  spawn_track_control_task(env.engine, t, ControlOptions{});
  EXPECT_TRUE(env.run_until([&] { return !env.track("task"); }, 3s));
}

TEST_F(ControlTest, TaskRepeatsFromThePatternUntilTheDeadline) {
  env.write_tone("r1.wav", 0.1);
  Track t = make_track("rep", false);
  // The first clip is plain silence with no file name, so current_file becomes non-empty only
  // after a reload from the pattern.
  append_silence(t, 0.1);
  t.auto_repeat->set(true);
  t.repeat_pattern->set((env.dir / "r*.wav").string());
  t.deadline->set(std::chrono::steady_clock::now() + 1500ms);
  spawn_track_control_task(env.engine, t, ControlOptions{});
  EXPECT_TRUE(env.run_until([&] { return !t.current_file->get().empty(); }, 2s));
  EXPECT_EQ(t.current_file->get(), (env.dir / "r1.wav").string());
  // The deadline stops further repeats, and the task then takes the track out of the map.
  EXPECT_TRUE(env.run_until([&] { return !env.track("rep"); }, 4s));
}

}  // namespace
}  // namespace velmora
