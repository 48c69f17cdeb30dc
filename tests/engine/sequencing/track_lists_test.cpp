// Track lists ("multi", "plays") and layers over the fake output.
#include "engine/sequencing/track_lists.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/protocol/range_values.hpp"
#include "engine/tracks/track_test_env.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::TrackTestEnv;
using Json = nlohmann::json;

// Checks how list entries and file patterns become tracks, from parsing to playback. The ListItem
// tests call read_list_item alone, which yields either a refusal text or start arguments plus a
// delay, and needs no engine. The TrackListTest cases send whole JSON arrays through
// start_track_list and compare the reply lines with the tracks that the engine then holds. The
// LayerTest cases do the same for cmd_layer, where a file pattern takes the place of the list.
// Both fixtures own a TrackTestEnv, so no track is carried over from one test to the next.
TEST(ListItem, Keys) {
  // An empty refused means the item is accepted. In rows with a refusal the pitch, volume and
  // delay columns are fillers, because the loop stops after comparing the name.
  struct Case {
    const char* what;
    const char* item;
    std::size_t position;
    std::optional<std::string> refused;
    std::string name;
    // Semitones count only when the pitch key is absent: semitones 3 alone gives 3, but next to a
    // pitch of "high" the result is 0, not 3.
    float pitch, volume, delay;
  };
  const Case cases[] = {
      {"a text is an object without keys", R"("x.wav")", 0, "Error: track track_0 missing file", "track_0", 0, 1, 0},
      {"a file that is no text is missing", R"({"name":"a","file":3})", 1, "Error: track a missing file", "a", 0, 1, 0},
      {"default name from the position", R"({"file":"f.wav"})", 4, std::nullopt, "track_4", 0, 1, 0},
      {"a name that is no text gives the default", R"({"name":42,"file":"f.wav"})", 2, std::nullopt, "track_2", 0, 1,
       0},
      {"semitones without pitch", R"({"file":"f.wav","semitones":3})", 0, std::nullopt, "track_0", 3, 1, 0},
      {"a pitch of another type hides semitones", R"({"file":"f.wav","pitch":"high","semitones":3})", 0, std::nullopt,
       "track_0", 0, 1, 0},
      {"pitch wins", R"({"file":"f.wav","pitch":-2,"semitones":3})", 0, std::nullopt, "track_0", -2, 1, 0},
      {"a volume text is no number", R"({"file":"f.wav","volume":"loud"})", 0, std::nullopt, "track_0", 0, 1, 0},
      {"a whole number is a number", R"({"file":"f.wav","volume":2})", 0, std::nullopt, "track_0", 0, 2, 0},
      {"a positive delay defers", R"({"name":"a","file":"f.wav","delay":0.25})", 0, std::nullopt, "a", 0, 1, 0.25f},
      {"a negative delay starts at once", R"({"name":"a","file":"f.wav","delay":-1})", 0, std::nullopt, "a", 0, 1, 0},
      {"a delay beyond 32 bits is refused", R"({"name":"a","file":"f.wav","delay":1e39})", 0,
       "Error: track a has an invalid delay inf", "a", 0, 1, 0},
      {"a delay beyond the timer's limit is refused", R"({"name":"a","file":"f.wav","delay":1e10})", 0,
       "Error: track a has an invalid delay 10000000000", "a", 0, 1, 0},
  };
  for (const Case& c : cases) {
    // The position matters only for the default name: position 4 without a name gives "track_4",
    // while position 1 with the name "a" stays "a".
    const ListItem item = read_list_item(Json::parse(c.item), c.position, false, std::nullopt);
    EXPECT_EQ(item.refused, c.refused) << c.what;
    EXPECT_EQ(item.name, c.name) << c.what;
    // A refused item still has its name, since the refusal text quotes it, but its start arguments
    // are not compared.
    if (item.refused) continue;
    EXPECT_EQ(item.start.play.name, c.name) << c.what;
    EXPECT_FLOAT_EQ(item.start.play.pitch, c.pitch) << c.what;
    EXPECT_FLOAT_EQ(item.start.play.volume, c.volume) << c.what;
    // A delay of -1 is accepted and read as 0. The two refused delays fail differently: 1e39 is
    // above the largest float, about 3.4e38, and becomes inf, while 1e10 is exact as a float and
    // exceeds a separate limit.
    EXPECT_FLOAT_EQ(item.delay, c.delay) << c.what;
  }
}

TEST(ListItem, PassesSettingsOnAsGiven) {
  const Json j = Json::parse(R"({"file":"f.wav","occlusion":3,"air_absorption":-1,"replace":true,"reverse":1,
      "formant":true,"spatial_mode":"binaural","play_duration":2,"stop_on_invalid":0.5,"effect_preset":"hall",
      "volume_expr":"0.2,0.8"})");
  const CommandOrigin origin{"door", "open"};
  // Looping and origin come from the caller and not from the JSON, so one pair of values can serve
  // a whole list.
  const ListItem item = read_list_item(j, 0, true, origin);
  const PlayOptions& p = item.start.play;
  EXPECT_EQ(p.occlusion, 3.0f) << "list items are not limited to 0..1";
  EXPECT_EQ(p.air_absorption, -1.0f);
  EXPECT_TRUE(p.replace);
  // The JSON has the number 1 here, which is not converted to true; formant and replace are real
  // booleans and do get through.
  EXPECT_FALSE(p.reverse) << "flags are true and false only";
  EXPECT_TRUE(p.formant);
  EXPECT_EQ(p.spatial_mode, 1);
  EXPECT_EQ(p.play_duration, 2.0f);
  // The stop_on_invalid key ends up as the fadeout of the start arguments, not as a field of the
  // play options checked here.
  EXPECT_EQ(item.start.fadeout, 0.5f);
  EXPECT_EQ(p.effect_preset, "hall");
  EXPECT_EQ(p.volume_expr, "0.2,0.8");
  EXPECT_EQ(p.origin, origin);
  EXPECT_TRUE(item.start.loop);
  EXPECT_FALSE(p.load_timeout.has_value()) << "the engine's time-out";
  EXPECT_FALSE(p.stream);
}

TEST(ListItem, RangeTextsHaveBecomeNumbersAndExpressions) {
  // The expansion has to run before read_list_item. A volume that is still text counts as no
  // number and would give the default 1, outside the range checked below.
  const Json j = expand_range_values(Json::parse(R"({"file":"f.wav","volume":"0.2,0.8","pan":"0.5"})"));
  const ListItem item = read_list_item(j, 0, false, std::nullopt);
  // The expanded volume can be any number in the range, so only its bounds are checked. The pan
  // text holds a single number and has one exact result.
  EXPECT_GE(item.start.play.volume, 0.2f);
  EXPECT_LE(item.start.play.volume, 0.8f);
  EXPECT_EQ(item.start.play.volume_expr, "0.2,0.8");
  EXPECT_FLOAT_EQ(item.start.play.pan, 0.5f);
}

class TrackListTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string tone;
  void SetUp() override { tone = env.write_tone("tone.wav", 1.0); }
  // The file path is pasted into the JSON text by the tests, so it must not contain characters
  // that JSON would need escaped. The array is copied to a vector because start_track_list takes
  // ownership of its items.
  std::string list(const std::string& json, bool looping) {
    std::vector<Json> items;
    for (const Json& v : Json::parse(json)) items.push_back(v);
    return env.run(start_track_list(std::move(items), looping, std::nullopt, env.engine));
  }
};

TEST_F(TrackListTest, OneLinePerItemInOrder) {
  EXPECT_EQ(list("[]", true), "");
  // The second item has no name and sits at position 1, so it becomes "track_1". The third asks
  // for that same name and is turned down, which shows that default and given names share one
  // namespace and that a failing item does not end the list.
  const std::string reply =
      list(R"(["x", {"file":")" + tone + R"("}, {"name":"track_1","file":")" + tone + R"("}])", true);
  EXPECT_EQ(reply, "Error: track track_0 missing file\nOK: loop 'track_1' started\nError: 'track_1' already exists");
  EXPECT_TRUE(env.track("track_1")->looping);
  EXPECT_EQ(list(R"([{"name":"once","file":")" + tone + R"("}])", false), "OK: play 'once' started");
  EXPECT_FALSE(env.track("once")->looping);
}

TEST_F(TrackListTest, ADelayedItemStartsLaterAndAnInvalidDelayOnlyFailsItsItem) {
  // Taken before the list is sent, so the measured time includes the whole delay and the lower
  // bound of 0.3 s cannot fail through a late start of the measurement.
  const auto t0 = std::chrono::steady_clock::now();
  const std::string reply = list(R"([{"name":"a","file":")" + tone + R"(","delay":0.3},
      {"name":"bad","file":")" + tone +
                                     R"(","delay":1e39},
      {"name":"now","file":")" + tone +
                                     R"(","delay":0}])",
                                 false);
  EXPECT_EQ(reply,
            "OK: scheduled 'a' with 0.3s delay\nError: track bad has an invalid delay inf\nOK: play 'now' started");
  // The reply has already come back at this point, so a scheduled item does not hold up the list
  // and has no track until its delay is over.
  EXPECT_FALSE(env.track("a").has_value());
  ASSERT_TRUE(env.run_until([&] { return env.track("a").has_value(); }, 3s));
  const double after = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(after, 0.3);
  EXPECT_LT(after, 1.0);
  EXPECT_FALSE(env.track("bad").has_value());
}

class LayerTest : public ::testing::Test {
 protected:
  TrackTestEnv env;
  std::string pattern;
  void SetUp() override {
    std::filesystem::create_directories(env.dir / "rain");
    for (const char* n : {"rain/a.wav", "rain/b.wav", "rain/c.wav"}) env.write_tone(n, 1.0);
    pattern = (env.dir / "rain").string() + "/*.wav";
  }
  // Written outside the rain directory, so the pattern does not pick it up as a fourth match.
  std::string tone_file() { return env.write_tone("other.wav", 1.0); }
  std::string layer(const std::string& base, const std::string& file, std::optional<float> stop_on_invalid = {}) {
    PlayOptions p;
    p.name = base;
    p.file = file;
    p.stop_on_invalid = stop_on_invalid;
    p.load_timeout = 5s;
    p.replace = true;  // a layer never replaces, whatever the request says
    return env.run(cmd_layer(p, env.engine));
  }
};

TEST_F(LayerTest, OneTrackPerMatchNamedByPosition) {
  EXPECT_EQ(layer("rain", pattern), "OK: layered 3 track(s) from pattern '" + pattern + "' as 'rain_*'");
  for (const char* n : {"rain_0", "rain_1", "rain_2"}) {
    ASSERT_TRUE(env.track(n).has_value()) << n;
    EXPECT_FALSE(env.track(n)->looping) << n;
  }
}

TEST_F(LayerTest, AFailingMiddleMatchKeepsThePositionsAndIsNotCounted) {
  PlayOptions p;
  p.name = "rain_1";
  p.file = tone_file();
  p.load_timeout = 5s;
  // The track loops so that it cannot run out and free the name "rain_1" before the layer is
  // started.
  StartTrackArgs looping;
  looping.play = p;
  looping.loop = true;
  ASSERT_EQ(env.run(start_track(env.engine, looping)), "OK: loop 'rain_1' started");
  // The name alone could not tell the old track from a new one that replaced it; the instance id
  // can.
  const std::uint64_t id = env.track("rain_1")->instance_id;
  // Three files match, but the second needs the taken name "rain_1" and fails. The count drops to
  // 2, while the third file is still "rain_2" and does not move up.
  EXPECT_EQ(layer("rain", pattern), "OK: layered 2 track(s) from pattern '" + pattern + "' as 'rain_*'");
  EXPECT_TRUE(env.track("rain_0").has_value());
  EXPECT_TRUE(env.track("rain_2").has_value());
  EXPECT_EQ(env.track("rain_1")->instance_id, id) << "the running rain_1 is left alone";
}

TEST_F(LayerTest, NoMatchStopsTheBaseNameOnlyWithAStopFade) {
  PlayOptions p;
  p.name = "rain";
  p.file = tone_file();
  p.load_timeout = 5s;
  StartTrackArgs looping;
  looping.play = p;
  looping.loop = true;
  ASSERT_EQ(env.run(start_track(env.engine, looping)), "OK: loop 'rain' started");
  // This directory is never created, so the pattern has nothing to match.
  const std::string none = (env.dir / "none").string() + "/*.wav";
  EXPECT_EQ(layer("rain", none), "Error: no files or bank sounds match pattern '" + none + "'");
  EXPECT_TRUE(env.track("rain").has_value());
  // The reply is the same as without a stop fade; the difference shows only in the state of the
  // track, which now fades over 0.2 s and then disappears.
  EXPECT_EQ(layer("rain", none, 0.2f), "Error: no files or bank sounds match pattern '" + none + "'");
  EXPECT_TRUE(env.track("rain")->volume_fade->get().start.has_value()) << "fading out";
  EXPECT_TRUE(env.run_until([&] { return !env.track("rain").has_value(); }, 2s));
}

}  // namespace
}  // namespace velmora
