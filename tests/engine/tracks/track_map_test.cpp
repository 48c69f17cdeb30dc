/*
 * Checks the table of playing tracks and the commands that read it. The fixture's add() stands in
 * for starting a track: it gives a track an id and a sink, may route it to a bus and stores a copy
 * in the engine's map. Copies share their cells, so a change made through one is seen through the
 * others, and most tests rely on this. Later tests cover the status line, which is worked out
 * against a fixed time, and the replies with VWAV metadata.
 */
#include "engine/tracks/track_map.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "engine/app/engine.hpp"
#include "engine/tracks/status_line.hpp"
#include "engine/tracks/vwav_meta.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class TrackMapTest : public ::testing::Test {
 protected:
  Engine engine{1, std::chrono::seconds(5), 1 << 20};
  audio::Mixer mixer{48000};

  Track add(const std::string& name, const std::optional<std::string>& bus = std::nullopt) {
    Track t;
    t.name->set(name);
    t.name_copy->set(name);
    t.instance_id = next_instance_id(engine.tracks.track_id_counter);
    t.sink = mixer.add_sink();
    if (bus) t.route_to(get_or_create_bus(engine.dsp.bus_map, *bus));
    // The map receives a copy and the caller keeps the original. An existing entry of the same
    // name is replaced, and its sink is not stopped here.
    engine.tracks.track_map.write([&](TrackMap& m) { m.insert_or_assign(name, t); });
    return t;
  }
};

TEST_F(TrackMapTest, InstanceIdsGrowAndTellAReplacedTrackFromItsSuccessor) {
  Track first = add("door");
  Track second = add("door");  // replaced under the same name
  // Ids start at 1 and are not reused when a name is, so code that remembers an id can tell that
  // its track has been replaced.
  EXPECT_EQ(first.instance_id, 1u);
  EXPECT_EQ(second.instance_id, 2u);
  engine.tracks.track_map.read([&](const TrackMap& m) {
    EXPECT_FALSE(same_instance(m, "door", first.instance_id));
    EXPECT_TRUE(same_instance(m, "door", second.instance_id));
    // A name that isn't in the map never matches, even with an id that is in use.
    EXPECT_FALSE(same_instance(m, "window", second.instance_id));
  });
}

TEST_F(TrackMapTest, CopiesShareCells) {
  Track t = add("a");
  // Takes the copy out of the map under its lock; the changes below are made after the lock is
  // released and still reach `t`.
  Track copy = engine.tracks.track_map.read([](const TrackMap& m) { return m.at("a"); });
  copy.effective_gain->store(0.25f);
  copy.volume->set(0.5f);
  EXPECT_EQ(t.effective_gain->load(), 0.25f);
  EXPECT_EQ(t.volume->get(), 0.5f);
  EXPECT_EQ(copy.instance_id, t.instance_id);
}

TEST_F(TrackMapTest, RemoveAndStopRaisesEveryStopFlag) {
  Track t = add("a");
  std::vector<std::shared_ptr<audio::Sink>> extras = {mixer.add_sink(), mixer.add_sink(), mixer.add_sink()};
  // Set after add(), yet the map's entry sees the extra sinks because the cell is shared.
  t.extra_sinks->set(extras);
  Track other = add("b");
  // Stops the main sink and the extra ones and removes the entry, leaving other tracks alone.
  remove_and_stop_track(engine, "a");
  EXPECT_TRUE(t.sink->is_stopped());
  for (auto& s : extras) EXPECT_TRUE(s->is_stopped());
  EXPECT_FALSE(other.sink->is_stopped());
  engine.tracks.track_map.read([](const TrackMap& m) {
    EXPECT_EQ(m.count("a"), 0u);
    EXPECT_EQ(m.count("b"), 1u);
  });
  // Cells live on with their holders.
  t.effective_gain->store(0.5f);
  EXPECT_EQ(t.effective_gain->load(), 0.5f);
  remove_and_stop_track(engine, "missing");  // nothing happens
  EXPECT_EQ(engine.tracks.track_map.read([](const TrackMap& m) { return m.size(); }), 1u);
}

TEST_F(TrackMapTest, FindTrackOnBusAndMatching) {
  EXPECT_FALSE(find_track_on_bus(engine.tracks.track_map, "music"));
  EXPECT_FALSE(find_track_matching(engine.tracks.track_map, std::nullopt));
  add("ambient");  // no bus
  // The pattern fits the name, but a track without a bus is not considered, with or without a
  // pattern.
  EXPECT_FALSE(find_track_matching(engine.tracks.track_map, std::string("amb*")));
  EXPECT_FALSE(find_track_matching(engine.tracks.track_map, std::nullopt));
  add("abc", "music");
  // "a*b" finds "abc" although the name goes on after the b, while plain "ab" further down does
  // not: without a star the start of a name is not enough.
  auto hit = find_track_matching(engine.tracks.track_map, std::string("a*b"));
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->name->get(), "abc");
  EXPECT_TRUE(find_track_matching(engine.tracks.track_map, std::nullopt));
  EXPECT_FALSE(find_track_matching(engine.tracks.track_map, std::string("ab")));
  auto on = find_track_on_bus(engine.tracks.track_map, "music");
  ASSERT_TRUE(on);
  EXPECT_EQ(on->name->get(), "abc");
  // Bus names are compared with their case.
  EXPECT_FALSE(find_track_on_bus(engine.tracks.track_map, "Music"));
}

TEST_F(TrackMapTest, FindFirstNamedTrack) {
  engine.tracks.track_map.read([](const TrackMap& m) { EXPECT_FALSE(find_first_named_track({"a", "b"}, m)); });
  Track b = add("b");
  add("c");
  engine.tracks.track_map.read([&](const TrackMap& m) {
    // The order of the list decides. "a" has no track, so "b" is returned ahead of "c", together
    // with the id of its current instance.
    auto hit = find_first_named_track({"a", "b", "c"}, m);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, "b");
    EXPECT_EQ(hit->second, b.instance_id);
    EXPECT_FALSE(find_first_named_track({"x"}, m));
  });
}

TEST_F(TrackMapTest, ResolvePresetTargets) {
  add("drums");
  add("bass");
  // Each pair names a track and a bus. "vox" has no track and is passed over, so "bass" wins
  // although "drums" was added first.
  std::vector<std::pair<std::string, std::string>> pairs = {{"vox", "v"}, {"bass", "low"}, {"drums", "kit"}};
  auto hit = resolve_preset_targets(pairs, std::nullopt, engine);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->first.name->get(), "bass");
  EXPECT_EQ(hit->second->name, "low");
  // The bus did not exist before: looking up the target creates it.
  EXPECT_EQ(engine.dsp.bus_map.read([](const BusMap& m) { return m.count("low"); }), 1u);
  // The pattern is applied to the track names, which skips "bass" and reaches the third pair.
  auto dr = resolve_preset_targets(pairs, std::string("dr*"), engine);
  ASSERT_TRUE(dr);
  EXPECT_EQ(dr->second->name, "kit");
  // A pair that fits the pattern is not enough; its track has to be in the map too.
  EXPECT_FALSE(resolve_preset_targets(pairs, std::string("vox"), engine));
}

TEST_F(TrackMapTest, FindTrackIdBySourceNeedsCascade) {
  Track child = add("child");
  TieLink tie;
  tie.parent = "boss";
  child.tie->set(tie);
  // A tie without cascade is ignored, even though the parent's name fits.
  engine.tracks.track_map.read([](const TrackMap& m) { EXPECT_FALSE(find_track_id_by_source("boss", m)); });
  tie.cascade = true;
  // Setting the shared cell is enough to update the map's entry, so the track is not inserted
  // again.
  child.tie->set(tie);
  engine.tracks.track_map.read([](const TrackMap& m) {
    auto hit = find_track_id_by_source("boss", m);
    ASSERT_TRUE(hit);
    EXPECT_EQ(*hit, "child");
    EXPECT_FALSE(find_track_id_by_source("Boss", m));
  });
}

TEST_F(TrackMapTest, GetOrCreateBusKeepsOneBusPerName) {
  auto a = get_or_create_bus(engine.dsp.bus_map, "fx");
  a->set_gain(0.5f);
  auto b = get_or_create_bus(engine.dsp.bus_map, "fx");
  EXPECT_EQ(a, b);
  // The gain set through the first handle is seen through the second, because both point to the
  // same bus.
  EXPECT_EQ(b->gain(), 0.5f);
  auto c = get_or_create_bus(engine.dsp.bus_map, "other");
  // A new bus starts at full gain and without a parent.
  EXPECT_EQ(c->gain(), 1.0f);
  EXPECT_FALSE(c->parent.get());
}

// ---------------------------------------------------------------- status line

const Instant kNow = Instant(std::chrono::seconds(5000));

TEST(TrackStatusLine, Cases) {
  struct Case {
    const char* what;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*setup)(Track&);
    const char* line;
  };
  const Case cases[] = {
      {"plain", [](Track& t) { t.play.file = "/snd/door.wav"; }, "door: file=door.wav vol=1.00 pan=0.00 loop=false"},
      {"vwav with metadata",
       [](Track& t) {
         t.play.file = "/x/Loop.VWAV";
         t.looping = true;
         VwavMetadata m;
         m.gain_db = -3.0f;
         m.bpm = 120.0f;
         // Loudness and tags are set on purpose: they must not appear between the brackets.
         m.lufs = -14.0f;
         m.tags = std::vector<std::string>{"binaural"};
         t.metadata = m;
       },
       "door: file=Loop.VWAV vol=1.00 pan=0.00 loop=true vwav [gain_db=-3.00 bpm=120.0]"},
      {"vwav without shown fields",
       [](Track& t) {
         t.play.file = "a.vwav";
         VwavMetadata m;
         // Metadata without any shown field leaves the brackets out altogether. The word "vwav"
         // still appears, as it goes by the file name.
         m.content_sha256 = std::string(64, 'a');
         t.metadata = m;
       },
       "door: file=a.vwav vol=1.00 pan=0.00 loop=false vwav"},
      {"every metadata item in order",
       [](Track& t) {
         t.play.file = "a.wav";
         VwavMetadata m;
         m.bus = "music";
         m.preset = "hall";
         // Set in a different order from the expected line, which has its own fixed order. The
         // file is a.wav, so the word "vwav" is missing despite the metadata.
         m.loop_end = 900;
         m.loop_start = 100;
         m.key = "C#m";
         m.bpm = 99.95f;  // held as 99.9499969..., so it shows 99.9
         // Just below 1.005 as a float, so two decimals give 1.00.
         m.gain_db = 1.005f;
         t.metadata = m;
       },
       "door: file=a.wav vol=1.00 pan=0.00 loop=false [gain_db=1.00 bpm=99.9 key=C#m loop_start=100 "
       "loop_end=900 preset=hall bus=music]"},
      {"time left",
       [](Track& t) {
         t.play.file = "a.wav";
         // 12.34 s are left, shown with one decimal as 12.3.
         t.deadline->set(kNow + 12340ms);
       },
       "door: file=a.wav vol=1.00 pan=0.00 loop=false duration=12.3s"},
      {"deadline passed",
       [](Track& t) {
         t.play.file = "a.wav";
         // Once the deadline has passed, the duration is left out and no negative time is shown.
         t.deadline->set(kNow - 1s);
       },
       "door: file=a.wav vol=1.00 pan=0.00 loop=false"},
      {"paused auto-repeat with deadline",
       [](Track& t) {
         t.play.file = "a.wav";
         t.deadline->set(kNow + 10s);
         // While paused, the time left counts from the moment of the pause: from 5 s before now to
         // 10 s after it makes 15.0.
         t.paused_at->set(kNow - 5s);
         t.auto_repeat->set(true);
       },
       "door: file=a.wav vol=1.00 pan=0.00 loop=false duration=15.0s (auto-repeat) (paused)"},
      {"volume and pan",
       [](Track& t) {
         t.play.file = "a.wav";
         // 0.125 is exact in binary and lies halfway between two results; the tie goes to the even
         // digit, giving 0.12.
         t.volume->set(0.125f);
         t.pan->store(-0.5f);
       },
       "door: file=a.wav vol=0.12 pan=-0.50 loop=false"},
      {"the gain heard: volume times file gain",
       [](Track& t) {
         t.play.file = "a.wav";
         t.volume->set(0.4f);
         // 0.4 times 0.5 gives the 0.20 shown, so the line reports the product and not the volume
         // setting alone.
         t.file_gain->set(0.5f);
       },
       "door: file=a.wav vol=0.20 pan=0.00 loop=false"},
      {"speech source text", [](Track& t) { t.play.file = "speech:Alex"; },
       "door: file=speech:Alex vol=1.00 pan=0.00 loop=false"},
      {"bank sound", [](Track& t) { t.play.file = "bank://sfx/boom"; }, "door: file=boom vol=1.00 pan=0.00 loop=false"},
      {"trailing slash", [](Track& t) { t.play.file = "/a/b/"; }, "door: file=b vol=1.00 pan=0.00 loop=false"},
      {"no plain last component", [](Track& t) { t.play.file = "/a/.."; },
       "door: file=/a/.. vol=1.00 pan=0.00 loop=false"},
      {"empty file", [](Track& t) { t.play.file = ""; }, "door: file= vol=1.00 pan=0.00 loop=false"},
      {"invalid utf-8", [](Track& t) { t.play.file = "/x/a\xff.wav"; },
       "door: file=a\xef\xbf\xbd.wav vol=1.00 pan=0.00 loop=false"},
  };
  for (const auto& c : cases) {
    // Each case starts from a new track, so no setting carries over to the next.
    Track t;
    c.setup(t);
    EXPECT_EQ(track_status_line("door", t, kNow), c.line) << c.what;
  }
}

// ---------------------------------------------------------------- vwav_meta

TEST_F(TrackMapTest, VwavMetaReplies) {
  EXPECT_EQ(cmd_vwav_meta("", engine), "Error: vwav_meta requires a track name");
  EXPECT_EQ(cmd_vwav_meta("nope", engine), "Error: track 'nope' not found");
  add("wav");
  EXPECT_EQ(cmd_vwav_meta("wav", engine), "No VWAV metadata");
  Track v = add("v");
  VwavMetadata m;
  m.bpm = 120.0f;
  v.metadata = m;
  // Unlike the shared cells, the metadata is a plain member, so the copy in the map does not see
  // the change and the track has to be stored again.
  engine.tracks.track_map.write([&](TrackMap& tm) { tm.insert_or_assign("v", v); });
  auto expected = vwav_metadata_to_json(m);
  ASSERT_TRUE(expected.ok());
  EXPECT_EQ(cmd_vwav_meta("v", engine), *expected);
  // Pins the number format as well: a whole number keeps its ".0".
  EXPECT_NE(cmd_vwav_meta("v", engine).find("\"bpm\": 120.0"), std::string::npos);
  EXPECT_EQ(cmd_vwav_meta("V", engine), "Error: track 'V' not found");
}

}  // namespace
}  // namespace velmora
