/*
 * Follows a gain manifest through its whole life: clips are measured into entries, entries become
 * JSON text, and the text is parsed back into a map from file to gain. The first tests take these
 * steps one at a time on built values. The fixture then runs the write and apply commands on real
 * files in a temporary directory, with clips from memory and one installed map that lasts across
 * the calls of a test. That map is how the tests see that a refused manifest changes nothing.
 */
#include "engine/capture/gain_manifest.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "clip_fixture.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using test::clip_of;
using test::from_db;
using test::MemoryClips;
using test::run_sync;
using test::tone;
namespace fs = std::filesystem;

// Binary mode keeps the bytes as written. A file that can't be opened reads as an empty string.
std::string text_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ManifestText, LayoutByteForByteWithNullForNonFinite) {
  // Values are file, gain, peak, RMS and loudness. 6.0f must keep its ".0" and 0.1f must print as
  // 0.1, not as the longer digits of its double value. Infinity, NaN and absent values all become
  // null.
  const std::vector<GainManifestEntry> entries = {
      {"a.wav", 6.0f, -17.0f, -20.5f, -20.0f},
      {"dir/\"q\".wav", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"c.wav", 0.1f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), std::nullopt},
  };
  EXPECT_EQ(gain_manifest_text(entries),
            "[\n"
            "  {\n"
            "    \"file\": \"a.wav\",\n"
            "    \"gain_db\": 6.0,\n"
            "    \"peak_db\": -17.0,\n"
            "    \"rms_db\": -20.5,\n"
            "    \"lufs\": -20.0\n"
            "  },\n"
            "  {\n"
            "    \"file\": \"dir/\\\"q\\\".wav\",\n"
            "    \"gain_db\": null,\n"
            "    \"peak_db\": null,\n"
            "    \"rms_db\": null,\n"
            "    \"lufs\": null\n"
            "  },\n"
            "  {\n"
            "    \"file\": \"c.wav\",\n"
            "    \"gain_db\": 0.1,\n"
            "    \"peak_db\": null,\n"
            "    \"rms_db\": null,\n"
            "    \"lufs\": null\n"
            "  }\n"
            "]");
  // What it writes reads back; the entry without a gain is not installed.
  auto back = parse_gain_manifest(gain_manifest_text(entries));
  ASSERT_TRUE(back.ok()) << back.error();
  // c.wav compares equal to 0.1f exactly, so the short text loses nothing on the way back.
  EXPECT_EQ(gain_manifest_map(*back), (GainManifestMap{{"a.wav", 6.0f}, {"c.wav", 0.1f}}));
}

// With loudness near -20, a target of -14 gives -14 + 20 = 6 dB and a target of -23 gives -3 dB.
TEST(ManifestEntry, GainIsTargetMinusLoudnessElseMinusRms) {
  const DecodedAudio at20 = clip_of(tone(1000, from_db(-20), 48000, 48000 * 10, 2), 2);
  const GainManifestEntry e = measure_manifest_entry("x.wav", at20, -14.0f);
  // Stops the test before the dereferences below if a value is absent.
  ASSERT_TRUE(e.lufs && e.gain_db && e.peak_db && e.rms_db);
  EXPECT_NEAR(*e.lufs, -20.0f, 0.1f);
  EXPECT_NEAR(*e.gain_db, 6.0f, 0.1f);
  EXPECT_NEAR(*e.peak_db, -20.0f, 0.01f);
  EXPECT_NEAR(*e.rms_db, -23.01f, 0.01f);
  EXPECT_NEAR(*measure_manifest_entry("x.wav", at20, -23.0f).gain_db, -3.0f, 0.1f);
  // No loudness for 65 channels: target - RMS level.
  const DecodedAudio wide = clip_of(std::vector<float>(65 * 4800, 0.5f), 65);
  const GainManifestEntry w = measure_manifest_entry("w.wav", wide, -14.0f);
  EXPECT_FALSE(w.lufs);
  ASSERT_TRUE(w.gain_db);
  // A constant 0.5 has an RMS level of 20*log10(0.5) = -6.0206 dB, so the gain is -14 + 6.0206 =
  // -7.9794 dB.
  EXPECT_NEAR(*w.gain_db, -14.0f + 6.0206f, 1e-3);
  // Silence: every level is infinite, so none is written.
  const GainManifestEntry s = measure_manifest_entry("s.wav", clip_of(std::vector<float>(96000, 0.0f), 2), -14.0f);
  EXPECT_FALSE(s.gain_db || s.peak_db || s.rms_db || s.lufs);
}

// "a" occurs with 2 and then 5, and 5 stays. "b" has no gain and gets no entry, which is not the
// same as a gain of 0.
TEST(ManifestMap, LaterEntriesWinAndNullGainsAreSkipped) {
  const std::vector<GainManifestEntry> entries = {
      {"a", 2.0f, 0, 0, std::nullopt}, {"b", std::nullopt, 0, 0, std::nullopt}, {"a", 5.0f, 0, 0, std::nullopt}};
  EXPECT_EQ(gain_manifest_map(entries), (GainManifestMap{{"a", 5.0f}}));
}

class ManifestCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    clips.add("loud.wav", clip_of(tone(1000, from_db(-20), 48000, 48000 * 4, 2), 2));
    clips.add("quiet.wav", clip_of(std::vector<float>(96000, 0.0f), 2));
    clips.fail("bad.wav", "decode failed");
    // Out of order and with a repeat, so the write has to sort and drop duplicates to report 2
    // entries.
    clips.expand("*.wav", {"quiet.wav", "loud.wav", "quiet.wav"});
    clips.expand("with-bad", {"loud.wav", "bad.wav"});
  }
  std::string write(std::string pattern, std::string to, std::optional<float> target = {}) {
    return run_sync(cmd_gain_manifest(std::move(pattern), std::move(to), target, clips));
  }
  // Every call works on the same installed map, so what one apply leaves behind is what the next
  // one meets.
  std::string apply(std::string path) { return run_sync(cmd_apply_gain_manifest(std::move(path), applied, pool)); }
  std::string path(const char* n) const { return (dir / n).string(); }

  test::TempDir dir{"velmora-manifest"};
  MemoryClips clips;
  RwCell<GainManifestMap> applied;
  BlockingPool pool{1};
};

// Silent quiet.wav is written with a null gain, so the file holds 2 entries but applying it
// installs 1. Without a target the gain is near 6, which means -14 is the default.
TEST_F(ManifestCommands, WritesSortedEntriesThatApplyBack) {
  const std::string out = path("m.json");
  EXPECT_EQ(write("*.wav", out), "OK: wrote 2 entries to gain manifest '" + out + "'");
  auto entries = parse_gain_manifest(text_of(out));
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[0].file, "loud.wav");
  EXPECT_NEAR(*(*entries)[0].gain_db, 6.0f, 0.1f);
  EXPECT_EQ((*entries)[1].file, "quiet.wav");
  EXPECT_FALSE((*entries)[1].gain_db);
  EXPECT_EQ(apply(out), "OK: applied gain manifest with 1 entries");
  const auto m = applied.get();
  ASSERT_EQ(m.count("loud.wav"), 1u);
  EXPECT_NEAR(m.at("loud.wav"), 6.0f, 0.1f);
  // Writes over the same file; the new target of -23 moves the gain of loud.wav from 6 to -3.
  EXPECT_EQ(write("*.wav", out, -23.0f).rfind("OK", 0), 0u);
  EXPECT_NEAR(*(*parse_gain_manifest(text_of(out)))[0].gain_db, -3.0f, 0.1f);
}

TEST_F(ManifestCommands, WriteRefusals) {
  EXPECT_EQ(write("", path("m.json")), "Error: gain_manifest requires <pattern> and <out.json>");
  EXPECT_EQ(write("*.wav", ""), "Error: gain_manifest requires <pattern> and <out.json>");
  EXPECT_EQ(write("none", path("m.json")), "Error: no files or bank sounds match pattern 'none'");
  // One clip that fails to load refuses the whole manifest, although loud.wav is good.
  EXPECT_EQ(write("with-bad", path("m.json")), "Error analyzing 'bad.wav': decode failed");
  // Covers the refusals above that named this path: none of them may leave a file behind, not even
  // a partial one.
  EXPECT_FALSE(fs::exists(dir / "m.json"));
  // The output directory is not created on demand; the system's error is reported instead.
  EXPECT_EQ(write("*.wav", "/nonexistent-dir/m.json"),
            "Error writing manifest: No such file or directory (os error 2)");
}

TEST_F(ManifestCommands, ApplyingReplacesTheMapWholeOrNotAtAll) {
  // Each call truncates the file of that name, so the bad cases can share bad.json. The stream
  // closes before the path is returned.
  const auto put = [&](const char* name, const char* text) {
    std::ofstream(dir / name) << text;
    return path(name);
  };
  EXPECT_EQ(apply(""), "Error: apply_gain_manifest requires a file");
  EXPECT_EQ(apply(path("missing.json")), "Error reading manifest: No such file or directory (os error 2)");
  // An entry may be an object or an array of all five values in order. An object may leave out
  // lufs, and its gain may be null. Of these four entries, the second "a" replaces the first and
  // "c" has no gain, so 2 are applied.
  const auto twice = put("twice.json", R"([{"file":"a","gain_db":2,"peak_db":0,"rms_db":0},
    {"file":"a","gain_db":5,"peak_db":0,"rms_db":0}, ["b", 1, null, null, null],
    {"file":"c","gain_db":null,"peak_db":null,"rms_db":null}])");
  EXPECT_EQ(apply(twice), "OK: applied gain manifest with 2 entries");
  EXPECT_EQ(applied.get(), (GainManifestMap{{"a", 5.0f}, {"b", 1.0f}}));
  // Refusals leave the installed map in place.
  struct Bad {
    const char* text;
    const char* reply;
  };
  // A missing gain_db is an error where a null one is not, and an array entry needs all 5 values.
  for (const Bad& b : {Bad{R"([{"file":"a","peak_db":0,"rms_db":0}])",
                           "Error parsing manifest: missing field `gain_db` at line 1 column 35"},
                       Bad{R"([["a",1,2,3]])",
                           "Error parsing manifest: invalid length 4, expected struct GainManifestEntry with 5 "
                           "elements at line 1 column 12"},
                       Bad{R"({"file":"a","gain_db":1,"peak_db":0,"rms_db":0})",
                           "Error parsing manifest: invalid type: map, expected a sequence at line 1 column 0"}}) {
    const std::string reply = apply(put("bad.json", b.text));
    // Compares the message up to " at line". The line after it checks that a position is given,
    // but its numbers are not compared with the table.
    EXPECT_EQ(reply.substr(0, reply.find(" at line")),
              std::string(b.reply).substr(0, std::string(b.reply).find(" at line")));
    EXPECT_NE(reply.find(" line "), std::string::npos) << reply;
    EXPECT_EQ(applied.get(), (GainManifestMap{{"a", 5.0f}, {"b", 1.0f}}));
  }
  // An empty list is a valid manifest: it replaces the map and so removes the gains of a and b,
  // unlike the refusals above.
  EXPECT_EQ(apply(put("empty.json", " [ ] ")), "OK: applied gain manifest with 0 entries");
  EXPECT_TRUE(applied.get().empty());
}

}  // namespace
}  // namespace velmora
