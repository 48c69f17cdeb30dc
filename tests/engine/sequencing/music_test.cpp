// Music sequences over the fake output: the replies, the phases' starts and
// what stops do to a sequence.
#include "engine/sequencing/music.hpp"

#include <gtest/gtest.h>

#include "engine/tracks/stop_tracks.hpp"
#include "engine/tracks/track_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackTestEnv;

// Each test gets its own fake-output environment and three short tones, one file per part. As the
// files differ, a track's current file tells which part is playing, while `phase` reads the same
// progress from the track's end action.
class MusicTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string intro, main_part, outro;
  void SetUp() override {
    intro = env.write_tone("intro.wav", 0.3, 48000, 2, 0.5f, 330.0);
    main_part = env.write_tone("main.wav", 0.5, 48000, 2, 0.5f, 440.0);
    outro = env.write_tone("outro.wav", 0.3, 48000, 2, 0.5f, 550.0);
  }
  // The smallest request that is accepted: a name and a main part, with intro and outro left
  // unset. `loop` keeps its default, which the replies show to be a looping main part.
  MusicRequest req(const std::string& name) {
    MusicRequest r;
    r.play.name = name;
    r.play.load_timeout = 5s;
    r.main = main_part;
    return r;
  }
  // Takes the request by value, so a test can send `r`, change one field and send it again.
  std::string music(MusicRequest r) { return env.run(cmd_music(std::move(r), env.engine)); }
  // Gives 0 during the intro, 1 during the main part and 2 during the outro. A missing track and a
  // track without an end action both give nullopt, so a wait such as `phase("m") == 1` is simply
  // false in between and nothing empty is dereferenced.
  std::optional<std::uint8_t> phase(const std::string& name) {
    auto t = env.track(name);
    if (!t) return std::nullopt;
    auto a = t->end_action->get();
    if (!a) return std::nullopt;
    return a->mode;
  }
  std::string stop(const std::string& name) { return env.run(cmd_stop(name, 0.0f, false, env.engine)); }
};

TEST_F(MusicTest, Replies) {
  EXPECT_EQ(music(req("")), "Error: name is required for music");
  auto r = req("m");
  r.main.clear();
  EXPECT_EQ(music(r), "Error: main file is required for music");
  r = req("m");
  r.intro = intro;
  r.outro = outro;
  EXPECT_EQ(music(r), "OK: music 'm' starting intro then main (outro armed)");
  r = req("n");
  r.intro = intro;
  r.outro = "";  // an empty text is no outro
  EXPECT_EQ(music(r), "OK: music 'n' starting intro then main");
  EXPECT_EQ(music(req("m")), "Error: 'm' already exists") << "with an intro the name is checked first";
  // Main only: the start's own reply.
  EXPECT_EQ(music(req("solo")), "OK: loop 'solo' started");
  auto once = req("once");
  once.loop = false;
  EXPECT_EQ(music(once), "OK: play 'once' started");
  auto bad = req("bad");
  bad.intro = env.dir.string() + "/missing.wav";
  // `rfind` with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(music(bad).rfind("Error: file not found: ", 0), 0u);
}

TEST_F(MusicTest, APartThatFindsNoFileIsRefusedBeforeAnythingStarts) {
  const std::string missing = env.dir.string() + "/missing.wav";
  // `intro` adds the real intro file, whereas `main_missing` and `outro` put the missing path into
  // their part.
  struct Case {
    const char* what;
    bool intro, main_missing, outro;
  };
  for (const Case c : {Case{"main after an intro", true, true, false}, Case{"outro after an intro", true, false, true},
                       Case{"outro after the main", false, false, true}}) {
    // The name "m" can serve every round because a refused request leaves no track behind to clash
    // with the next.
    MusicRequest r = req("m");
    if (c.intro) r.intro = intro;
    if (c.main_missing) r.main = missing;
    if (c.outro) r.outro = missing;
    EXPECT_EQ(music(r), "Error: file not found: " + missing) << c.what;
    // Leaves time for a wrongly started part to show up in the map.
    env.run_for(100ms);
    EXPECT_FALSE(env.track("m").has_value()) << c.what << ": nothing plays";
  }
  // A glob that matches nothing is a part that finds no file too.
  MusicRequest glob = req("m");
  glob.outro = env.dir.string() + "/none*.wav";
  EXPECT_EQ(music(glob), "Error: file not found: " + *glob.outro);
  // As for a missing intro, `stop_on_invalid` stops what holds the name.
  for (const bool stop_on_invalid : {false, true}) {
    // "held" has to be free again at the start of each round: the first round stops it by hand
    // below, the second loses it through the refusal.
    ASSERT_EQ(music(req("held")), "OK: loop 'held' started");
    MusicRequest r = req("held");
    r.play.replace = true;
    r.intro = intro;
    r.outro = missing;
    // The option counts as given even at zero.
    if (stop_on_invalid) r.play.stop_on_invalid = 0.0f;
    EXPECT_EQ(music(r), "Error: file not found: " + missing);
    env.run_for(200ms);
    EXPECT_EQ(env.track("held").has_value(), !stop_on_invalid) << stop_on_invalid;
    EXPECT_EQ(env.track("held") ? env.track("held")->current_file->get() : "", stop_on_invalid ? "" : main_part);
    if (!stop_on_invalid) stop("held");
    env.run_for(100ms);
  }
}

// Checks the arguments built for each phase without playing anything. The options are set away
// from their defaults, so that a dropped value can be told from a carried one.
TEST_F(MusicTest, PhaseStarts) {
  MusicRequest r = req("m");
  r.intro = intro;
  r.outro = outro;
  r.play.volume = 0.7f;
  r.play.start_at = 0.2f;
  r.play.repeat_delay = 3.0f;
  r.play.stop_on_invalid = 0.5f;
  r.play.reverse = true;
  r.play.play_duration = 9.0f;
  const StartTrackArgs i = music_intro_args(r);
  EXPECT_EQ(i.play.file, intro);
  EXPECT_FALSE(i.loop);
  EXPECT_EQ(i.play.start_at, 0.0f);
  EXPECT_FALSE(i.play.reverse);
  EXPECT_FALSE(i.play.play_duration);
  // The 0.5 given as `stop_on_invalid` comes back as the intro's fade-out.
  EXPECT_EQ(i.fadeout, 0.5f);
  EXPECT_FALSE(i.play.repeat_delay);
  const StartTrackArgs m = music_main_args(r);
  EXPECT_EQ(m.play.file, main_part);
  EXPECT_TRUE(m.loop);
  // The start offset, the reversal and the play duration belong to the main part alone; the intro
  // above has none of them.
  EXPECT_EQ(m.play.start_at, 0.2f);
  EXPECT_TRUE(m.play.reverse);
  EXPECT_EQ(m.play.play_duration, 9.0f);
  EXPECT_FALSE(m.play.repeat_delay);
  // The outro starts from the main part's options, but volume, pan and pitch are passed
  // separately: it gets 0.4, not the 0.7 of the request. The main part's 9 seconds must not carry
  // over either.
  const StartTrackArgs o = music_outro_args(m.play, outro, 0.4f, -0.5f, 2.0f);
  EXPECT_EQ(o.play.file, outro);
  EXPECT_EQ(o.play.volume, 0.4f);
  EXPECT_EQ(o.play.pan, -0.5f);
  EXPECT_EQ(o.play.pitch, 2.0f);
  EXPECT_EQ(o.play.fadein, 0.0f);
  EXPECT_FALSE(o.loop);
  EXPECT_FALSE(o.play.replace);
  EXPECT_FALSE(o.fadeout);
  EXPECT_FALSE(o.play.play_duration);
}

TEST_F(MusicTest, IntroThenLoopingMainThenTheOutroAtTheMainsVolumeOnStop) {
  MusicRequest r = req("m");
  r.intro = intro;
  r.outro = outro;
  ASSERT_EQ(music(r), "OK: music 'm' starting intro then main (outro armed)");
  EXPECT_EQ(phase("m"), 0);
  EXPECT_EQ(env.track("m")->current_file->get(), intro);
  ASSERT_TRUE(env.run_until([&] { return phase("m") == 1; }, 3s)) << "the main part follows the intro";
  // The copy shares its cells with the playing track, so setting the volume through it changes the
  // live one.
  Track main_track = *env.track("m");
  EXPECT_EQ(main_track.current_file->get(), main_part);
  EXPECT_TRUE(main_track.looping);
  main_track.volume->set(0.6f);  // as a volume command would
  // The outro was armed with the volume read at the main's start (1.0);
  // stopping the main starts it.
  env.run_for(100ms);
  ASSERT_EQ(stop("m"), "OK: stopped 1 track(s)");
  ASSERT_TRUE(env.run_until([&] { return phase("m") == 2; }, 3s)) << "the outro follows the main part";
  const Track o = *env.track("m");
  EXPECT_EQ(o.current_file->get(), outro);
  EXPECT_FALSE(o.looping);
  // 1.0 is the armed value; 0.6 here would mean the volume was read at the stop.
  EXPECT_FLOAT_EQ(o.volume->get(), 1.0f);
  EXPECT_FALSE(o.end_action->get()->alive->load()) << "the outro has taken the flag";
}

TEST_F(MusicTest, AStopDuringTheIntroEndsTheSequence) {
  MusicRequest r = req("m");
  r.intro = intro;
  r.outro = outro;
  ASSERT_EQ(music(r), "OK: music 'm' starting intro then main (outro armed)");
  // Taken before the stop, because afterwards the track may be gone from the map and its end
  // action out of reach.
  const auto alive = env.track("m")->end_action->get()->alive;
  ASSERT_EQ(stop("m"), "OK: stopped 1 track(s)");
  EXPECT_FALSE(alive->load());
  // Twice the intro's 0.3 s, so a main part that was still going to follow would have started by
  // now.
  env.run_for(600ms);
  EXPECT_FALSE(env.track("m").has_value()) << "neither the main part nor the outro started";
}

TEST_F(MusicTest, ReplacingTheMainPartPreventsTheOutro) {
  MusicRequest r = req("m");
  r.outro = outro;
  ASSERT_EQ(music(r), "OK: loop 'm' started");
  // Without an intro the sequence begins in the main phase, and the armed outro gives the track
  // its end action.
  EXPECT_EQ(phase("m"), 1);
  PlayOptions p;
  p.name = "m";
  p.file = intro;
  p.replace = true;
  p.load_timeout = 5s;
  StartTrackArgs looping;
  looping.play = p;
  // Looping keeps the 0.3 s replacement from ending by itself during the check.
  looping.loop = true;
  ASSERT_EQ(env.run(start_track(env.engine, looping)), "OK: loop 'm' started");
  // An outro started under the same name would be a new instance, so an unchanged id shows that
  // none took over.
  const std::uint64_t id = env.track("m")->instance_id;
  env.run_for(200ms);
  EXPECT_EQ(env.track("m")->instance_id, id);
  EXPECT_EQ(env.track("m")->current_file->get(), intro);
}

}  // namespace
}  // namespace velmora
