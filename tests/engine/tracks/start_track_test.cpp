// Starting tracks from files over the fake output: replies, the record's
// start values, the vocoder, the missing-service errors and the races of one
// name.
#include "engine/tracks/start_track.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "engine/dsp/phase_vocoder.hpp"
#include "engine/loading/vwav/vwav.hpp"
#include "engine/tracks/hrtf_state.hpp"
#include "engine/tracks/region_sources.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_map.hpp"
#include "track_test_env.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using testing::TrackTestEnv;
using namespace std::chrono_literals;

// Each test gets its own environment and a one-second tone, stereo at 48 kHz. The lengths and
// cursors expected below rest on its 96000 samples.
class StartTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string tone;
  void SetUp() override { tone = env.write_tone("tone.wav", 1.0); }
  StartTrackArgs args(const std::string& name, const std::string& file) {
    StartTrackArgs a;
    a.play.name = name;
    a.play.file = file;
    return a;
  }
  std::string start(StartTrackArgs a) { return env.run(start_track(env.engine, std::move(a))); }
};

// Each case changes a plain request, and the track must exist exactly when the reply holds OK. A
// negative or NaN duration counts as none given. Durations are printed with one decimal; 1.25,
// which a float holds exactly, comes out as 1.2 because the tie goes to the even digit.
TEST_F(StartTest, RepliesByTable) {
  struct Case {
    const char* what;
    std::function<void(StartTrackArgs&)> set;
    std::string reply;
  };
  const std::string wav_glob = (env.dir / "*.wav").string();
  const std::vector<Case> cases = {
      {"plain", [](StartTrackArgs&) {}, "OK: play 't' started"},
      {"loop", [](StartTrackArgs& a) { a.loop = true; }, "OK: loop 't' started"},
      {"duration", [](StartTrackArgs& a) { a.play.play_duration = 1.25f; }, "OK: play 't' started for 1.2s"},
      {"negative duration", [](StartTrackArgs& a) { a.play.play_duration = -3.0f; }, "OK: play 't' started"},
      {"nan duration", [](StartTrackArgs& a) { a.play.play_duration = std::numeric_limits<float>::quiet_NaN(); },
       "OK: play 't' started"},
      {"wildcard with duration",
       [&](StartTrackArgs& a) {
         a.play.file = wav_glob;
         a.play.play_duration = 2.0f;
       },
       "OK: play 't' started for 2.0s (auto-repeat: pattern=" + wav_glob + ", enabled=true)"},
      {"replace on end",
       [](StartTrackArgs& a) {
         // With replace_on_end a plain file name becomes the repeat pattern, and the reply still
         // says loop, as the two settings are separate.
         a.play.replace_on_end = true;
         a.loop = true;
       },
       "OK: loop 't' started (auto-repeat: pattern=" + tone + ", enabled=true)"},
      {"missing file", [&](StartTrackArgs& a) { a.play.file = "/no/such/file"; },
       "Error: file not found: /no/such/file"},
      {"time stretch", [](StartTrackArgs& a) { a.play.time_stretch = 1.5f; }, "OK: play 't' started"},
      {"formant",
       [](StartTrackArgs& a) {
         a.play.formant = true;
         a.play.pitch = 3.0f;
       },
       "OK: play 't' started"},
      {"stretch too long", [](StartTrackArgs& a) { a.play.time_stretch = 1e6f; },
       "Error: time_stretch/formant output too long (976000.0 s, limit 2796.2 s)"},  // stereo at 48 kHz
      {"stretch 1.00005 needs no vocoder", [](StartTrackArgs& a) { a.play.time_stretch = 1.00005f; },
       "OK: play 't' started"},
      {"stream with stretch",
       [](StartTrackArgs& a) {
         // The vocoder works on the whole decoded clip, which a stream does not have, so the pair
         // is refused.
         a.play.stream = true;
         a.play.time_stretch = 2.0f;
       },
       "Error: time_stretch/formant not supported in streaming mode"},
      {"stream plain", [](StartTrackArgs& a) { a.play.stream = true; }, "OK: play 't' started"},
      {"effect preset", [](StartTrackArgs& a) { a.play.effect_preset = "hall"; },
       "Error applying effect preset 'hall': Error: effect preset 'hall' not found"},
      {"empty preset ignored", [](StartTrackArgs& a) { a.play.effect_preset = ""; }, "OK: play 't' started"},
  };
  for (const auto& c : cases) {
    StartTrackArgs a = args("t", tone);
    c.set(a);
    const std::string& expect = c.reply;
    EXPECT_EQ(start(a), expect) << c.what;
    const bool ok = expect.find("OK: ") != std::string::npos;
    EXPECT_EQ(env.track("t").has_value(), ok) << c.what;
    // The next case uses the same name and would be refused if this track were still registered.
    remove_and_stop_track(*env.engine, "t");
  }
}

// The decoded clip goes through the vocoder before it plays: its length is
// the vocoder's, and with formant the shift is in the samples, so the speed
// stays 1; without formant the pitch is the speed.
TEST_F(StartTest, StretchAndFormantRunTheVocoderOnTheDecodedClip) {
  struct Case {
    const char* what;
    std::optional<float> stretch;
    bool formant;
    float pitch, speed;
  };
  // Without formant, 12 semitones become a speed of 2^(12/12) = 2, even beside a stretch. With
  // formant the vocoder has already shifted the samples, and a speed other than 1 would shift them
  // again.
  const Case cases[] = {
      {"stretch 1.5", 1.5f, false, 0.0f, 1.0f},
      {"stretch 0.5 with pitch by speed", 0.5f, false, 12.0f, 2.0f},
      {"formant +3", std::nullopt, true, 3.0f, 1.0f},
      {"formant -12 stretched by 2", 2.0f, true, -12.0f, 1.0f},
  };
  for (const auto& c : cases) {
    StartTrackArgs a = args("v", tone);
    a.play.time_stretch = c.stretch;
    a.play.formant = c.formant;
    a.play.pitch = c.pitch;
    ASSERT_EQ(start(a), "OK: play 'v' started") << c.what;
    auto t = env.track("v");
    ASSERT_TRUE(t) << c.what;
    // The length comes from the vocoder's own shape function because it is not simply input times
    // stretch: in the reply table one second stretched by 1e6 is given as 976000.0 s. The pitch
    // goes in only with formant, since otherwise it does not change the samples.
    const PhaseVocoderShape shape =
        phase_vocoder_shape(2 * 48000, 2, c.stretch.value_or(1.0f), c.formant ? c.pitch : 0.0f);
    EXPECT_EQ(t->current_len->get(), static_cast<std::size_t>(2 * shape.output_frames)) << c.what;
    EXPECT_FLOAT_EQ(t->pitch_ratio->get(), c.speed) << c.what;
    EXPECT_FLOAT_EQ(t->sink->speed(), c.speed) << c.what;
    remove_and_stop_track(*env.engine, "v");
  }
}

// A missing sphere file makes the binaural setup fail, yet the track must still start. The reply
// then holds both the error, with the path in it, and the usual OK text at its end.
TEST_F(StartTest, BinauralThatCannotBePreparedFallsBackToStereoWithAnErrorReply) {
  const std::string missing = (env.dir / "no-sphere.bin").string();
  set_hrtf_sphere_path(missing);
  StartTrackArgs a = args("b", tone);
  a.play.spatial_mode = 1;
  const std::string reply = start(a);
  EXPECT_EQ(reply.rfind("AError: ", 0), 0u) << reply;
  EXPECT_NE(reply.find(missing), std::string::npos) << reply;
  const std::string tail = " (falling back to stereo); OK: play 'b' started";
  // With a shorter reply the unsigned difference below would wrap and substr would throw.
  ASSERT_GE(reply.size(), tail.size());
  EXPECT_EQ(reply.substr(reply.size() - tail.size()), tail);
  ASSERT_TRUE(env.track("b"));
  // The record keeps the mode asked for, even though the sound has fallen back to stereo.
  EXPECT_EQ(env.track("b")->spatial_mode->load(), 1);
  // The path is not part of env, so it is put back for the tests that follow.
  set_hrtf_sphere_path(kDefaultHrtfPath);
}

// The template goes straight into the list, so the unknown name is first noticed when the start
// builds the chain. That comes before registration, and a failure leaves no record behind.
TEST_F(StartTest, AMasterChainThatCannotBeBuiltIsAnErrorAndNothingIsRegistered) {
  env.engine->dsp.master_effects.write([](std::vector<BusEffectTemplate>& v) { v.push_back({"nosuch", Command{}}); });
  EXPECT_EQ(start(args("m", tone)), "Error applying master effects: Error: unknown effect 'nosuch'");
  EXPECT_FALSE(env.track("m"));
}

TEST_F(StartTest, StartValuesOfTheRecord) {
  StartTrackArgs a = args("v", tone);
  a.play.volume = 0.5f;
  a.play.fadein = 2.0f;
  a.play.pan = -0.25f;
  a.play.pitch = 12.0f;
  a.play.play_duration = 3.0f;
  a.play.occlusion = 0.4f;
  a.play.air_absorption = 0.2f;
  a.play.repeat_delay = 0.75f;
  const auto before = std::chrono::steady_clock::now();
  ASSERT_EQ(start(a), "OK: play 'v' started for 3.0s");
  auto t = env.track("v");
  ASSERT_TRUE(t);
  // With a fade-in the track starts at 0.001, not at its volume of 0.5; the ramp holds both ends,
  // and volume keeps the target.
  EXPECT_FLOAT_EQ(t->effective_gain->load(), 0.001f);
  const TimedRamp fade = t->volume_fade->get();
  ASSERT_TRUE(fade.start);
  EXPECT_FLOAT_EQ(fade.from, 0.001f);
  EXPECT_FLOAT_EQ(fade.to, 0.5f);
  EXPECT_FLOAT_EQ(fade.seconds, 2.0f);
  EXPECT_FLOAT_EQ(t->volume->get(), 0.5f);
  EXPECT_FLOAT_EQ(t->pan->load(), -0.25f);
  EXPECT_FLOAT_EQ(t->pitch_ratio->get(), 2.0f);
  EXPECT_FLOAT_EQ(t->sink->speed(), 2.0f);
  // The loudness is held in effective_gain, and the sink's own volume stays at 1 so that it is not
  // applied a second time.
  EXPECT_FLOAT_EQ(t->sink->volume(), 1.0f);
  EXPECT_FALSE(t->sink->is_paused());
  EXPECT_FLOAT_EQ(t->occlusion->load(), 0.4f);
  EXPECT_FLOAT_EQ(t->air_absorption->load(), 0.2f);
  ASSERT_TRUE(t->deadline->get());
  // The start happened somewhere between the two clock readings, so the deadline can only be
  // bounded from both sides.
  EXPECT_GE(*t->deadline->get(), before + 3s);
  EXPECT_LE(*t->deadline->get(), std::chrono::steady_clock::now() + 3s);
  EXPECT_EQ(t->repeat_delay->get(), 0.75f);
  EXPECT_TRUE(t->started_at->get());
  EXPECT_EQ(t->channels, 2);
  EXPECT_EQ(t->sample_rate, 48000u);
  EXPECT_EQ(t->samples->size(), 96000u);
  EXPECT_EQ(t->current_file->get(), tone);
  EXPECT_EQ(t->play.file, tone);
  EXPECT_EQ(t->output_rate->load(), 48000u);
  EXPECT_FALSE(t->auto_repeat->get());
  EXPECT_TRUE(t->rapid_active->load());
}

// A manifest entry of -6.0206 dB is a factor of 10^(-6.0206/20), about 0.5, so the start gain is
// 0.8 * 0.5 * 0.5 = 0.2. The entry is found by the file's path.
TEST_F(StartTest, NoFadeStartsAtVolumeTimesGlobalAndManifestGain) {
  env.engine->tracks.global_sound_volume.set(0.5f);
  env.engine->tracks.applied_gain_manifest.write([&](GainManifestMap& m) { m[tone] = -6.0206; });
  StartTrackArgs a = args("g", tone);
  a.play.volume = 0.8f;
  ASSERT_EQ(start(a), "OK: play 'g' started");
  auto t = env.track("g");
  EXPECT_NEAR(t->effective_gain->load(), 0.8f * 0.5f * 0.5f, 1e-4);
  EXPECT_FALSE(t->volume_fade->get().start);
  // The control task's rounds keep the file gain.
  env.run_for(std::chrono::milliseconds(100));
  EXPECT_NEAR(t->effective_gain->load(), 0.8f * 0.5f * 0.5f, 1e-4);
  env.engine->tracks.global_sound_volume.set(1.0f);
}

// Pitch without formant is played as speed: -12 semitones give 2^(-12/12) = 0.5.
TEST_F(StartTest, PitchWithFormantWaitsForTheVocoderButPlainPitchSetsSpeed) {
  StartTrackArgs a = args("p", tone);
  a.play.pitch = -12.0f;
  ASSERT_EQ(start(a), "OK: play 'p' started");
  EXPECT_FLOAT_EQ(env.track("p")->sink->speed(), 0.5f);
}

// The cursor counts samples, two per frame: 0.5 s is frame 24000, so 48000. A start of 5 s is held
// at frame 47999, so 95998, and a negative one at 0.
TEST_F(StartTest, StartPositionAndLoopPoints) {
  struct Case {
    float start_at;
    std::optional<float> loop_start, loop_end;
    std::uint64_t cursor;
  };
  // One second at 48 kHz: start_at past the end starts at the last frame.
  for (const Case c :
       {Case{0.0f, {}, {}, 0}, Case{0.5f, {}, {}, 48000}, Case{5.0f, {}, {}, 2 * 47999}, Case{-1.0f, {}, {}, 0}}) {
    StartTrackArgs a = args("s", tone);
    a.play.start_at = c.start_at;
    a.play.loop_start = c.loop_start;
    a.play.loop_end = c.loop_end;
    ASSERT_EQ(start(a), "OK: play 's' started") << c.start_at;
    auto t = env.track("s");
    // The cursor cell starts at the start index (the source moves it on).
    EXPECT_GE(t->cursor->load(), c.cursor) << c.start_at;
    // The source may have played on since the start, so up to half a second, or 24000 frames, is
    // allowed.
    EXPECT_LE(t->cursor->load(), c.cursor + 48000) << c.start_at;
    // The record keeps the time as it was asked for, 5 or -1, and not the held value.
    EXPECT_FLOAT_EQ(t->play.start_at, c.start_at);
    remove_and_stop_track(*env.engine, "s");
  }
}

TEST_F(StartTest, NameTakenUnlessReplacing) {
  ASSERT_EQ(start(args("n", tone)), "OK: play 'n' started");
  // This copy keeps the old track's sink reachable after the replacement has taken the name.
  const auto first = env.track("n");
  EXPECT_EQ(start(args("n", tone)), "Error: 'n' already exists");
  EXPECT_EQ(env.track("n")->instance_id, first->instance_id);
  StartTrackArgs r = args("n", tone);
  r.play.replace = true;
  EXPECT_EQ(start(r), "OK: play 'n' started");
  const auto second = env.track("n");
  EXPECT_GT(second->instance_id, first->instance_id);
  EXPECT_TRUE(first->sink->is_stopped());
}

// Both starts are queued before the loop is driven, so they can overlap while loading. A name
// check at the beginning alone could let both through; the name must also be checked when the
// track is registered.
TEST_F(StartTest, TwoRacingStartsOfOneNameRegisterExactlyOne) {
  std::vector<std::string> replies;
  for (int i = 0; i < 2; ++i)
    asio::co_spawn(env.io, start_track(env.engine, args("race", tone)),
                   [&](std::exception_ptr, std::string r) { replies.push_back(r); });
  ASSERT_TRUE(env.run_until([&] { return replies.size() == 2; }));
  // Either start may win, so the replies are compared without their order. A start that threw
  // would leave an empty string and fail the comparison.
  std::multiset<std::string> got(replies.begin(), replies.end());
  EXPECT_EQ(got, (std::multiset<std::string>{"Error: 'race' already exists", "OK: play 'race' started"}));
  EXPECT_EQ(env.track_count(), 1u);
}

TEST_F(StartTest, LoadFailureRepliesWithTheResolvedFile) {
  const std::string bad = env.write_wav("bad.wav", {}, 2, 48000);
  {
    // The file exists and is called .wav, so the search finds it and the decoder has to refuse it.
    // It is closed before the start, or the text could still sit in the C buffer.
    std::FILE* f = std::fopen(bad.c_str(), "wb");
    std::fputs("not audio at all", f);
    std::fclose(f);
  }
  const std::string reply = start(args("bad", bad));
  EXPECT_EQ(reply.rfind("Error loading file '" + bad + "': ", 0), 0u) << reply;
  EXPECT_FALSE(env.track("bad"));
}

TEST_F(StartTest, ExtensionlessNameFindsTheAudioFile) {
  EXPECT_EQ(start(args("x", (env.dir / "tone").string())), "OK: play 'x' started");
  EXPECT_EQ(env.track("x")->current_file->get(), tone);
}

TEST_F(StartTest, TrackSoundsAndEndsByItself) {
  const std::string shortclip = env.write_tone("short.wav", 0.2);
  ASSERT_EQ(start(args("end", shortclip)), "OK: play 'end' started");
  auto probe = env.backend->probe(0);
  ASSERT_TRUE(probe);
  bool heard = false;
  EXPECT_TRUE(env.run_until([&] {
    // last_left holds only the latest sample, which may be near zero even while the tone plays, so
    // one loud reading is remembered across the polls.
    heard = heard || std::fabs(probe->last_left.load()) > 0.01f;
    return !env.track("end");
  }));
  EXPECT_TRUE(heard);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// SetUp encodes one Opus payload and vwav wraps it with the metadata a test needs, so the files of
// a test differ in their metadata alone.
class VwavStartTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string payload;
  void SetUp() override {
    const std::string wav = env.write_tone("v.wav", 1.0, 48000, 2, 0.5f);
    const std::string ogg = (env.dir / "v.ogg").string();
    // A skip in SetUp also keeps the test body from running, so a missing encoder does not count
    // as a failure.
    if (velmora::test::run_quiet({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "96k", ogg}) != 0)
      GTEST_SKIP() << "ffmpeg with libopus is not available";
    auto p = read_whole_file(ogg);
    ASSERT_TRUE(p.ok());
    payload.assign(p->begin(), p->end());
  }
  std::string vwav(const std::string& name, const std::string& meta) {
    std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    const auto image = build_vwav_image(bytes, meta);
    const std::string path = (env.dir / name).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(image.data(), 1, image.size(), f);
    std::fclose(f);
    return path;
  }
  // No bus, spatial mode or loop point is set here, so what the record shows of them comes from
  // the file.
  std::string start(const std::string& name, const std::string& file, float volume = 1.0f) {
    StartTrackArgs a;
    a.play.name = name;
    a.play.file = file;
    a.play.volume = volume;
    return env.run(start_track(env.engine, std::move(a)));
  }
};

// The file gives its loop start in frames and the record in seconds: 4800 / 48000 = 0.1. Tags are
// matched without regard to case, and binaural wins when stereo is named too. The gain is 0.8 *
// 0.5 = 0.4.
TEST_F(VwavStartTest, MetadataGainTagsTempoBusAndLoopPoints) {
  const std::string f =
      vwav("a.vwav", R"({"gain_db":-6.0206,"tags":["Stereo","BINAURAL"],"bpm":90,"bus":"music","loop_start":4800})");
  // With no sphere to load, the fallback text in the reply shows that the binaural tag was acted
  // on.
  set_hrtf_sphere_path((env.dir / "no-sphere.bin").string());
  const std::string reply = start("a", f, 0.8f);
  set_hrtf_sphere_path(kDefaultHrtfPath);
  EXPECT_EQ(reply.rfind("AError: ", 0), 0u) << reply;
  EXPECT_NE(reply.find("(falling back to stereo); OK: play 'a' started"), std::string::npos) << reply;
  auto t = env.track("a");
  ASSERT_TRUE(t);
  EXPECT_NEAR(t->effective_gain->load(), 0.4f, 1e-3);
  // The file's gain is a factor of its own under the volume asked for.
  EXPECT_FLOAT_EQ(t->volume->get(), 0.8f);
  EXPECT_NEAR(t->file_gain->get(), 0.5f, 1e-3);
  env.run_for(std::chrono::milliseconds(100));
  EXPECT_NEAR(t->effective_gain->load(), 0.4f, 1e-3);
  EXPECT_EQ(t->spatial_mode->load(), 1);
  EXPECT_FLOAT_EQ(env.engine->transport.tempo.get(), 90.0f);
  ASSERT_TRUE(t->routed_bus());
  EXPECT_EQ(t->routed_bus()->name, "music");
  ASSERT_TRUE(t->loop_start);
  EXPECT_FLOAT_EQ(*t->loop_start, 0.1f);
  // A second file's tempo no longer counts: the tempo is not the default.
  const std::string g = vwav("b.vwav", R"({"bpm":140,"tags":["stereo"]})");
  EXPECT_EQ(start("b", g), "OK: play 'b' started");
  EXPECT_FLOAT_EQ(env.engine->transport.tempo.get(), 90.0f);
  EXPECT_EQ(env.track("b")->spatial_mode->load(), 0);
}

// A gain of 6.0206 dB doubles and -6.0206 dB halves. The first track gets 0.8 * 0.5 = 0.4, where
// the manifest would have made it 1.6; the second gets 0.4 * 2 = 0.8.
TEST_F(VwavStartTest, TheFilesOwnGainWinsOverTheManifest) {
  const std::string own = vwav("own.vwav", R"({"gain_db":-6.0206})");
  const std::string plain = vwav("plain.vwav", R"({"bpm":120})");
  env.engine->tracks.applied_gain_manifest.write([&](GainManifestMap& m) {
    m[own] = 6.0206;
    m[plain] = 6.0206;
  });
  EXPECT_EQ(start("own", own, 0.8f), "OK: play 'own' started");
  EXPECT_EQ(start("plain", plain, 0.4f), "OK: play 'plain' started");
  // Both tracks took their file gain when they started, so emptying the manifest does not change
  // what is read below.
  env.engine->tracks.applied_gain_manifest.set({});
  EXPECT_NEAR(env.track("own")->effective_gain->load(), 0.4f, 1e-3);    // the file's -6 dB, not the manifest's +6
  EXPECT_NEAR(env.track("plain")->effective_gain->load(), 0.8f, 1e-3);  // no gain of its own: the manifest's
}

// The request names no bus; the file's metadata routes the track to fx. That bus's chain is built
// during the start, and its failure has a text of its own, apart from the master chain's.
TEST_F(VwavStartTest, ABusChainThatCannotBeBuiltIsAnError) {
  auto bus = get_or_create_bus(env.engine->dsp.bus_map, "fx");
  bus->effects.write([](std::vector<BusEffectTemplate>& v) { v.push_back({"nosuch", Command{}}); });
  const std::string f = vwav("c.vwav", R"({"bus":"fx"})");
  EXPECT_EQ(start("c", f), "Error applying bus effects: Error: unknown effect 'nosuch'");
  EXPECT_FALSE(env.track("c"));
}

}  // namespace
}  // namespace velmora
