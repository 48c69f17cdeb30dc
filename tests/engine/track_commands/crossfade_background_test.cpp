// Crossfade and background music over the fake output.
#include <cmath>
#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "engine/app/handle_command.hpp"
#include "engine/track_commands/background/background.hpp"
#include "engine/track_commands/crossfade/crossfade.hpp"
#include "engine/track_commands/play_stop.hpp"
#include "engine/tracks/track_test_env.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackTestEnv;

// The tests start tracks from generated tone files through TrackTestEnv and check what a crossfade
// or background command leaves in the track map. A crossfade first renames the old track and gives
// it a falling volume ramp, then starts the new one, so the old track has to be looked up by its
// new prefix. Background music turns a directory into a wildcard pattern and plays it as a
// repeating playlist, or resumes the playlist if it is paused. The helpers for fade length, file
// extension, spare name and pattern are tested on their own, without an engine.
TEST(CrossfadeSeconds, Limits) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float in, out;
  };
  // A positive length below 10 ms is raised to 10 ms, so 0.005 gives 0.01. Zero, negative and NaN
  // all become 0, which means a cut, and infinity is capped at the longest allowed duration.
  const Case cases[] = {{0.005f, 0.01f}, {0.0f, 0.0f}, {-2.0f, 0.0f}, {nan, 0.0f},
                        {0.01f, 0.01f},  {3.0f, 3.0f}, {-inf, 0.0f},  {inf, static_cast<float>(kMaxDurationSeconds)}};
  for (const Case& c : cases) EXPECT_EQ(crossfade_seconds(c.in), c.out) << c.in;
}

// Case does not matter and only the last extension counts. A file called just ".opus" has no
// extension, and an extension on a directory is ignored.
TEST(CrossfadeOpus, ByTheLastComponentsExtension) {
  EXPECT_TRUE(is_opus_file("/music/a.opus"));
  EXPECT_TRUE(is_opus_file("/music/A.OPUS"));
  EXPECT_FALSE(is_opus_file("/music/.opus"));
  EXPECT_FALSE(is_opus_file("/music.opus/a.wav"));
  EXPECT_FALSE(is_opus_file("/music/a.opus.wav"));
}

TEST(CrossfadeOldName, ATakenNameGetsTheFirstFreeSuffix) {
  TrackMap map;
  // The plain form is used while it is free. Once it is taken a counter is added: with the plain
  // name and _1 both in the map, _2 is the first free one.
  EXPECT_EQ(old_track_name(map, "a", 42), "a__old_42");
  map["a__old_42"] = Track{};
  map["a__old_42_1"] = Track{};
  EXPECT_EQ(old_track_name(map, "a", 42), "a__old_42_2");
}

class CrossfadeTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string tone, other;
  void SetUp() override {
    tone = env.write_tone("tone.wav", 2.0);
    other = env.write_tone("other.wav", 2.0, 48000, 2, 0.5f, 660.0);
  }
  std::string loop(const std::string& name, const std::string& file) {
    PlayOptions p;
    p.name = name;
    p.file = file;
    p.load_timeout = 5s;
    return env.run(cmd_loop(p, env.engine));
  }
  // The duration is left unset, so a test that does not fill it in gets the 3.0 s seen in the
  // replies. The depth of 1 stands for a request that is already one command deep.
  CrossfadeRequest req(const std::string& from, const std::string& to, const std::string& file) {
    CrossfadeRequest r;
    r.from = from;
    r.play.name = to;
    r.play.file = file;
    r.load.timeout = 5s;
    r.request.depth = 1;
    return r;
  }
  std::string crossfade(CrossfadeRequest r) { return env.run(cmd_crossfade(std::move(r), env.engine)); }
  // The one track whose name begins with "{name}__old_".
  std::optional<Track> old_of(const std::string& name) {
    // The track is copied out while the map is held for reading. Copies share their cells with the
    // track in the map, so a ramp read through the copy is the live one. With several old tracks
    // of the same name, the first in map order is returned.
    return env.engine->tracks.track_map.read([&](const TrackMap& m) -> std::optional<Track> {
      for (const auto& [k, t] : m)
        if (k.rfind(name + "__old_", 0) == 0) return t;
      return std::nullopt;
    });
  }
};

TEST_F(CrossfadeTest, OldTrackStepsAsideAndFadesWhileTheNewOneFadesIn) {
  ASSERT_EQ(loop("a", tone), "OK: loop 'a' started");
  // Taken before the crossfade, because afterwards "a" is no longer in the map under that name.
  const std::uint64_t id = env.track("a")->instance_id;
  auto r = req("a", "b", other);
  r.duration = 1.0f;
  EXPECT_EQ(crossfade(r), "OK: crossfading 1 track(s) -> 'b' over 1.0s");
  EXPECT_FALSE(env.track("a").has_value());
  const auto old = old_of("a");
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->instance_id, id) << "the old track keeps its instance";
  // The name is held in two cells and the rename has to reach both.
  EXPECT_EQ(old->name->get(), old->name_copy->get());
  const TimedRamp fade = old->volume_fade->get();
  EXPECT_FLOAT_EQ(fade.from, 1.0f);
  EXPECT_FLOAT_EQ(fade.to, 0.0f);
  EXPECT_FLOAT_EQ(fade.seconds, 1.0f);
  ASSERT_TRUE(env.track("b").has_value());
  // The request sets no loop flag, yet the track it starts is looping.
  EXPECT_TRUE(env.track("b")->looping);
  // The old one goes once its fade has run out.
  EXPECT_TRUE(env.run_until([&] { return !old_of("a").has_value(); }, 3s));
}

TEST_F(CrossfadeTest, DurationsShortZeroAndOpus) {
  struct Case {
    const char* what;
    float duration;
    const char* old_file_text;
    float fade;
  };
  const Case cases[] = {
      {"5 ms fades over 10 ms", 0.005f, nullptr, 0.01f},
      {"0 cuts at once", 0.0f, nullptr, 0.0f},
      {"negative cuts at once", -1.0f, nullptr, 0.0f},
      {"NaN cuts at once", std::numeric_limits<float>::quiet_NaN(), nullptr, 0.0f},
      {"0 from an Opus file fades over 12 ms", 0.0f, "/music/old.OPUS", 0.012f},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(loop("a", tone), "OK: loop 'a' started") << c.what;
    if (c.old_file_text)
      env.engine->tracks.track_map.write([&](TrackMap& m) { m.at("a").play.file = c.old_file_text; });
    auto r = req("a", "b", other);
    r.duration = c.duration;
    // Only the start of the reply is compared, since the printed length differs from case to case.
    ASSERT_EQ(crossfade(r).rfind("OK: crossfading 1 track(s) -> 'b' over ", 0), 0u) << c.what;
    const auto old = old_of("a");
    ASSERT_TRUE(old.has_value()) << c.what;
    EXPECT_FLOAT_EQ(old->volume_fade->get().seconds, c.fade) << c.what;
    // Clear the way for the next case.
    env.engine->tracks.track_map.write([](TrackMap& m) {
      for (auto& [n, t] : m)
        if (t.sink) t.sink->stop();
      m.clear();
    });
  }
}

TEST_F(CrossfadeTest, StartsFromTheGainAFadingInTrackHasReached) {
  ASSERT_EQ(loop("a", tone), "OK: loop 'a' started");
  TimedRamp in;
  // Set back by 1 s, a linear ramp of 2 s from 0 to 1 stands at 0.5 when the crossfade begins. The
  // tolerance of 0.05 allows about 100 ms for loading the new file.
  in.start = std::chrono::steady_clock::now() - 1s;
  in.from = 0.0f;
  in.to = 1.0f;
  in.seconds = 2.0f;
  in.curve = static_cast<std::uint8_t>(RampCurve::Linear);
  env.track("a")->volume_fade->set(in);
  ASSERT_EQ(crossfade(req("a", "b", other)), "OK: crossfading 1 track(s) -> 'b' over 3.0s");
  const auto old = old_of("a");
  ASSERT_TRUE(old.has_value());
  EXPECT_NEAR(old->volume_fade->get().from, 0.5f, 0.05f);
  // The volume cell takes the reached value too, not just the start of the new fade.
  EXPECT_NEAR(old->volume->get(), 0.5f, 0.05f);
}

TEST_F(CrossfadeTest, Replies) {
  EXPECT_EQ(crossfade(req("", "b", env.dir.string() + "/missing.wav")),
            "Error: file not found: " + env.dir.string() + "/missing.wav");
  EXPECT_EQ(crossfade(req("", "b", other)), "OK: started 'b' with 3.0s fade-in (no old track to fade out)");
  // A source that matches nothing is no error; the new track just fades in.
  EXPECT_EQ(crossfade(req("nobody", "c", other)), "OK: started 'c' with 3.0s fade-in (no old track to fade out)");
  // The new name is taken by a track that is not an old one.
  ASSERT_EQ(loop("a", tone), "OK: loop 'a' started");
  // "b" is still playing from the second request above.
  EXPECT_EQ(crossfade(req("a", "b", other)), "Error: 'b' already exists");
  EXPECT_TRUE(old_of("a").has_value()) << "the old track was renamed first";
}

TEST_F(CrossfadeTest, ToTheFileAlreadyPlayingIsSkippedUnlessForced) {
  ASSERT_EQ(loop("a", tone), "OK: loop 'a' started");
  EXPECT_EQ(crossfade(req("a", "a", tone)),
            "OK: 'a' already playing '" + tone + "'; crossfade skipped (use -f/--force to override)");
  // The skip is decided before the rename, so nothing in the map has changed.
  EXPECT_FALSE(old_of("a").has_value());
  auto r = req("a", "a", tone);
  r.force = true;
  EXPECT_EQ(crossfade(r), "OK: crossfading 1 track(s) -> 'a' over 3.0s");
  EXPECT_TRUE(old_of("a").has_value());
  // Source and target may share a name because the old track has given it up by the time the new
  // one starts.
  EXPECT_TRUE(env.track("a").has_value()) << "the same name plays the new start";
}

TEST_F(CrossfadeTest, FromAnObjectTakesEveryTrackItStarted) {
  for (const char* n : {"x", "y", "z"}) ASSERT_EQ(loop(n, tone), std::string("OK: loop '") + n + "' started");
  // x and y come from the same object with different options, and z has no origin. Naming the
  // option "open" takes x alone; leaving it out takes both options but still not z.
  env.engine->tracks.track_map.write([](TrackMap& m) {
    m.at("x").play.origin = CommandOrigin{"door", "open"};
    m.at("y").play.origin = CommandOrigin{"door", "close"};
  });
  auto r = req("", "b", other);
  r.from_object = "door";
  r.from_option = "open";
  EXPECT_EQ(crossfade(r), "OK: crossfading 1 track(s) -> 'b' over 3.0s");
  EXPECT_TRUE(old_of("x").has_value());
  EXPECT_TRUE(env.track("y").has_value());
  r = req("", "c", other);
  r.from_object = "door";
  // x, fading under its new name, still counts as the object's, and y.
  EXPECT_EQ(crossfade(r), "OK: crossfading 2 track(s) -> 'c' over 3.0s");
  EXPECT_TRUE(old_of("y").has_value());
}

TEST_F(CrossfadeTest, ToAnObjectRunsTheOptionAsANestedCommand) {
  auto r = req("", "", "");
  r.to_object = "door";
  r.to_option = "open";
  // The reply is the one the engine's command entry gives the object
  // command (here an error, which is passed on whole).
  Command object;
  object.action = "object";
  object.file = "door";
  object.option = "open";
  RequestContext outer;
  outer.depth = 1;
  const std::string direct = env.run(handle_command(object, std::nullopt, env.engine, outer));
  // Makes sure the reference reply is an error, so that the comparison below shows an error being
  // passed on unchanged.
  ASSERT_EQ(direct.rfind("Error", 0), 0u) << direct;
  EXPECT_EQ(crossfade(r), direct);
  // One level deeper than the request: at the limit it is refused.
  r.request.depth = kMaxCommandDepth;
  EXPECT_EQ(crossfade(r), "Error: command nesting too deep (limit 32)");
}

TEST(BackgroundPattern, DirectoriesAndWildcards) {
  test::TempDir tmp("velmora-bgm");
  const std::string dir = tmp.path();
  EXPECT_EQ(background_pattern(dir), dir + "/*");
  EXPECT_EQ(background_pattern(dir + "///"), dir + "/*");
  EXPECT_EQ(background_pattern("/music/*.wav"), "/music/*.wav");
  EXPECT_EQ(background_pattern("/music/a?.wav"), "/music/a?.wav");
  EXPECT_EQ(background_pattern("/music/a.wav"), std::nullopt);
}

class BackgroundTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  PlayOptions bgm(const std::string& file, bool replace = false) {
    PlayOptions p;
    p.name = "bgm";
    p.file = file;
    p.replace = replace;
    p.load_timeout = 5s;
    return p;
  }
  std::string background(PlayOptions p) { return env.run(cmd_background(std::move(p), env.engine)); }
};

// The checks run in this order: an empty path, a path that is no pattern, and a pattern that finds
// no files.
TEST_F(BackgroundTest, Replies) {
  EXPECT_EQ(background(bgm("")), "Error: directory or pattern required for background music");
  const std::string file = env.write_tone("one.wav", 0.5);
  EXPECT_EQ(background(bgm(file)), "Error: background music expects a directory or wildcard pattern");
  std::filesystem::create_directories(env.dir / "empty");
  EXPECT_EQ(background(bgm((env.dir / "empty").string())),
            "Error: no audio files found for '" + (env.dir / "empty").string() + "'");
}

TEST_F(BackgroundTest, PlaysADirectoryAsARepeatingPlaylistAndTimeResumesItWhenPaused) {
  std::filesystem::create_directories(env.dir / "music");
  for (const char* n : {"music/a.wav", "music/b.wav"}) env.write_tone(n, 1.0);
  const std::string reply = background(bgm((env.dir / "music").string() + "/"));
  EXPECT_EQ(reply.rfind("OK: play 'bgm' started", 0), 0u) << reply;
  Track t = *env.track("bgm");
  EXPECT_TRUE(t.auto_repeat->get());
  EXPECT_EQ(t.repeat_pattern->get(), (env.dir / "music").string() + "/*");
  // Playing: a second start is refused by the name.
  EXPECT_EQ(background(bgm((env.dir / "music").string())), "Error: 'bgm' already exists");
  // Paused: time-resume brings it back.
  t.paused_at->set(std::chrono::steady_clock::now() - 200ms);
  // The sink is paused along with the time mark, so the track looks as it does after a real pause.
  if (t.sink) t.sink->set_paused(true);
  EXPECT_EQ(background(bgm((env.dir / "music").string())), "OK: timeresumed 1 track(s)");
  EXPECT_FALSE(env.track("bgm")->paused_at->get().has_value());
  // With replace a fresh playlist takes the name.
  const std::uint64_t id = env.track("bgm")->instance_id;
  // Paused again, so that without the replace flag this request would only resume the track. The
  // new instance id shows that a new track was started instead.
  env.track("bgm")->paused_at->set(std::chrono::steady_clock::now());
  EXPECT_EQ(background(bgm((env.dir / "music").string(), true)).rfind("OK: play 'bgm' started", 0), 0u);
  EXPECT_NE(env.track("bgm")->instance_id, id);
}

}  // namespace
}  // namespace velmora
