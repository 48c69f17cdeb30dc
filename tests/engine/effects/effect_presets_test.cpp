// Effect preset files: lookup, reading, and what applying one does to a
// track.
#include "engine/effects/effect_presets.hpp"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>

#include "effect_test_support.hpp"
#include "engine/app/engine.hpp"
#include "engine/effects/processors/delay.hpp"
#include "engine/effects/processors/lowpass.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Each test runs with a fresh temporary directory as its current directory, because presets are
// found by paths relative to it. The current directory belongs to the whole process, so it has to
// be put back afterwards.
class EffectPresets : public ::testing::Test {
 protected:
  // The old directory is saved before the switch. Members are destroyed after TearDown, so the
  // process has already left the temporary directory when tmp goes away.
  void SetUp() override {
    old = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override { fs::current_path(old); }
  // Parent folders are created only when the name has some, as in "effects/room.json" but not
  // "plain.json". The unnamed stream closes at the end of its statement, so the text is on disk
  // before a lookup follows.
  void write(const std::string& rel, const std::string& text) {
    if (fs::path(rel).has_parent_path()) fs::create_directories(dir / fs::path(rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  Result<void> apply(Track& t, const std::string& preset) {
    return test::run_sync(apply_effect_options(engine, t, preset));
  }
  // A track without an effect list counts as 0, the same as one with an empty list.
  std::size_t own(const Track& t) {
    auto g = t.track_effects->read();
    return g ? g->size() : 0;
  }
  std::shared_ptr<Engine> engine = std::make_shared<Engine>(1, std::chrono::seconds(5), 1 << 20);
  test::TempDir tmp{"velmora-fxpresets"};
  // It must stay below tmp, since members are initialised in the order of declaration and this one
  // reads tmp.path().
  fs::path dir = tmp.path(), old;
};

TEST_F(EffectPresets, Lookup) {
  // Names placed in two folders show the order of the search: "room" is taken from effects before
  // presets, and "first" from effect_presets before effects.
  write("effects/room.json", "[]");
  write("presets/room.json", "[]");
  write("presets/only.json", "[]");
  write("effect_presets/first.json", "[]");
  write("effects/first.json", "[]");
  write("plain.json", "[]");
  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"room", "effects/room.json"},
      {"only", "presets/only.json"},
      {"first", "effect_presets/first.json"},
      {"plain.json", "plain.json"},
      {"effects/room.json", "effects/room.json"},
      // A name with '/' that does not exist is not looked for in the folders.
      {"sub/room", std::nullopt},
      {"absent", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_effect_preset(c.name), c.path) << c.name;
}

TEST_F(EffectPresets, FileErrors) {
  write("effects/notjson.json", "{\"effects\": [");
  write("effects/scalar.json", "42");
  write("effects/badlist.json", R"({"effects": {"effect":"delay"}})");
  // Entry 1 is good and entry 2 is not, so the expected text shows that entries count from 1, and
  // the empty track shows that the good entry was not applied either.
  write("effects/second.json", R"([{"effect":"delay"}, 5])");
  write("effects/noeffect.json", R"([{"mix":0.5}])");
  write("effects/badfield.json", R"([{"effect":"delay","mix":"loud"}])");
  // A directory named like a preset is still found by the lookup, so the error comes from reading
  // it and not from "not found".
  fs::create_directories(dir / "effects/dir.json");
  struct Case {
    const char* name;
    std::string error;  // whole text, or its beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"absent", "Error: effect preset 'absent' not found"},
      {"sub/absent", "Error: effect preset 'sub/absent' not found"},
      {"notjson", "Error parsing effect preset 'effects/notjson.json': ", true},
      {"scalar", "Error: effect preset 'effects/scalar.json' must be an object or array"},
      {"badlist", "Error: effect preset 'effects/badlist.json' field 'effects' must be an array"},
      {"second", "Error: effect preset 'effects/second.json' entry 2 must be a JSON object"},
      {"noeffect", "Error: effect preset 'effects/noeffect.json' entry 1 missing 'effect'"},
      {"badfield", "Error: effect preset 'effects/badfield.json' entry 1 could not be parsed: ", true},
      {"dir", "Error reading effect preset 'effects/dir.json': ", true},
  };
  for (const Case& c : cases) {
    // A new track for each case keeps the count below from carrying over between cases.
    Track t;
    Result<void> r = apply(t, c.name);
    ASSERT_FALSE(r.ok()) << c.name;
    if (c.prefix)
      EXPECT_EQ(r.error().rfind(c.error, 0), 0u) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r.error(), c.error) << c.name;
    // Nothing of a refused file is applied.
    EXPECT_EQ(own(t), 0u) << c.name;
  }
}

TEST_F(EffectPresets, ObjectFormSetsSpatialCellsAndArraysBuildEveryEntry) {
  // Numbers are clamped to 0..1, so occlusion 2 becomes 1 and air_absorption -1 becomes 0. The
  // mode text "hrtf" is stored as 1, and the unknown key does no harm.
  write("effects/hrtf.json", R"({"spatial_mode":"hrtf","occlusion":2,"air_absorption":-1,"other":1})");
  // Values of the wrong type, a number for the mode and a text for occlusion, are skipped without
  // an error and leave the cells as they were.
  write("effects/ignored.json", R"({"spatial_mode":7,"occlusion":"high","effects":[]})");
  write("effects/chain.json",
        R"([{"effect":"delay","delay_ms":25},{"effect":null},{"action":"whatever","effect":"lowpass","cutoff":800}])");
  Track t;
  // The rate must be set before the chain is applied, because the delay's ring is sized from it:
  // 25 ms at 24000 Hz is 600 frames.
  t.sample_rate = 24000;
  ASSERT_TRUE(apply(t, "hrtf").ok());
  EXPECT_EQ(t.spatial_mode->load(), 1u);
  EXPECT_FLOAT_EQ(t.occlusion->load(), 1.0f);
  EXPECT_FLOAT_EQ(t.air_absorption->load(), 0.0f);
  EXPECT_EQ(own(t), 0u);
  // A value other than the 1.0 left by the first preset, and away from both clamp ends, so that
  // any write by the next preset would show.
  t.occlusion->store(0.3f);
  ASSERT_TRUE(apply(t, "ignored").ok());
  EXPECT_EQ(t.spatial_mode->load(), 1u);
  EXPECT_FLOAT_EQ(t.occlusion->load(), 0.3f);
  ASSERT_TRUE(apply(t, "chain").ok());
  auto g = t.track_effects->read();
  ASSERT_TRUE(g);
  ASSERT_EQ(g->size(), 2u);  // the null effect is skipped
  auto* d = (*g)[0]->as<fx::DelayEffect>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->left.size(), 600u);  // 25 ms at the track's 24 kHz
  EXPECT_NE((*g)[1]->as<fx::LowpassEffect>(), nullptr);
}

TEST_F(EffectPresets, ABuildFailureKeepsWhatCameBefore) {
  // The file parses, and only building the second entry fails, as it names no impulse. By then
  // occlusion and the delay are already applied, and they stay: there is no rollback, unlike a
  // file refused while it is read.
  write("effects/half.json", R"({"occlusion":0.5,"effects":[{"effect":"delay"},{"effect":"convolution"}]})");
  Track t;
  Result<void> r = apply(t, "half");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error: convolution requires 'impulse' path");
  EXPECT_FLOAT_EQ(t.occlusion->load(), 0.5f);
  EXPECT_EQ(own(t), 1u);
}

TEST_F(EffectPresets, RangeTextsDrawANewValueEachTime) {
  write("effects/wobble.json", R"([{"effect":"lowpass","mix":"0.1,0.9"}])");
  std::set<float> mixes;
  // The value is drawn while the file is read, so each pass must read it anew. Every draw has to
  // lie within 0.1 to 0.9, and the set keeps the distinct ones.
  for (int i = 0; i < 20; ++i) {
    Result<EffectPreset> p = read_effect_preset("wobble");
    ASSERT_TRUE(p.ok()) << p.error();
    ASSERT_TRUE(p.value().entries[0].mix);
    const float m = *p.value().entries[0].mix;
    EXPECT_GE(m, 0.1f);
    EXPECT_LE(m, 0.9f);
    mixes.insert(m);
  }
  // One distinct value after 20 reads would mean that the range is not drawn again.
  EXPECT_GT(mixes.size(), 1u);
}

}  // namespace
}  // namespace velmora
