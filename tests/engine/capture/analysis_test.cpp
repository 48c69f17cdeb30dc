/*
 * Checks the text that the two analysis commands print for a clip, first through the line
 * formatter and the limit function alone, then through the commands themselves. The fixture fills
 * an in-memory clip source with good clips, a failing one and an unusable one, and runs each
 * command's coroutine to its end. The source also records what was loaded, which lets a test see
 * that repeats are dropped and that the order is sorted.
 */
#include "engine/capture/analysis.hpp"

#include <gtest/gtest.h>

#include "clip_fixture.hpp"

namespace velmora {
namespace {

using test::clip_of;
using test::from_db;
using test::MemoryClips;
using test::run_sync;
using test::tone;

// Silence has infinite levels, yet crest and gain print 0.00 rather than the result of arithmetic
// on infinities. The 96000 samples over 2 channels are 48000 frames, hence 1.000s.
TEST(AnalysisLine, SilencePrintsMinusInfinityAndTheFastestTempo) {
  const DecodedAudio silent = clip_of(std::vector<float>(96000, 0.0f), 2);
  EXPECT_EQ(analysis_line(AnalysisKind::Levels, "s.wav", silent),
            "analysis: file='s.wav' dur=1.000s ch=2 sr=48000 peak_db=-inf rms_db=-inf crest_db=0.00 "
            "gain_to_target_db=0.00 (target -14.0 LUFS-ish)");
  EXPECT_EQ(analysis_line(AnalysisKind::Loudness, "s.wav", silent),
            "analysis+: file='s.wav' dur=1.000s ch=2 sr=48000 peak_db=-inf rms_db=-inf crest_db=0.00 lufs=-inf "
            "bpm=175.8");
}

TEST(AnalysisLine, LevelsOfASine) {
  // Peak -20 dBFS, RMS 3 dB lower, 2 s of stereo.
  const DecodedAudio s = clip_of(tone(1000, from_db(-20), 48000, 96000, 2), 2);
  // The gain is taken from the RMS level: -14 - (-23.01) = 9.01. Crest is peak minus RMS, -20 +
  // 23.01 = 3.01.
  EXPECT_EQ(analysis_line(AnalysisKind::Levels, "t.wav", s),
            "analysis: file='t.wav' dur=2.000s ch=2 sr=48000 peak_db=-20.00 rms_db=-23.01 crest_db=3.01 "
            "gain_to_target_db=9.01 (target -14.0 LUFS-ish)");
  const std::string l = analysis_line(AnalysisKind::Loudness, "t.wav", s);
  const auto at = l.find(" lufs=");
  ASSERT_NE(at, std::string::npos) << l;
  // The 6 skips " lufs=", and stof stops at the space before bpm. Loudness is filtered, so it is
  // compared with a tolerance and not as text.
  EXPECT_NEAR(std::stof(l.substr(at + 6)), -20.0f, 0.1f) << l;
  EXPECT_NE(l.find("crest_db=3.01 lufs="), std::string::npos) << l;
}

// Two different gaps: 1023 frames are too few for a tempo, but loudness still prints, as -inf.
// With 65 channels there is no loudness value at all, which prints as n/a.
TEST(AnalysisLine, ShortClipsHaveNoTempoAndNoneHaveNoLoudness) {
  const DecodedAudio brief = clip_of(std::vector<float>(1023 * 2, 0.1f), 2);
  const std::string l = analysis_line(AnalysisKind::Loudness, "b.wav", brief);
  EXPECT_EQ(l.substr(l.find(" lufs=")), " lufs=-inf bpm=n/a");
  const DecodedAudio many = clip_of(std::vector<float>(65 * 2048, 0.1f), 65);
  const std::string m = analysis_line(AnalysisKind::Loudness, "m.wav", many);
  EXPECT_NE(m.find(" lufs=n/a bpm="), std::string::npos) << m;
}

// No limit stays no limit. A given one is raised to at least 1 and capped at 64 for levels and 32
// for loudness, so 100 gives 64 or 32 while 5 stays 5.
TEST(AnalysisLimit, RaisedToOneAndCappedPerCommand) {
  struct C {
    AnalysisKind kind;
    std::optional<std::size_t> limit, want;
  };
  for (const C& c :
       {C{AnalysisKind::Levels, std::nullopt, std::nullopt}, C{AnalysisKind::Levels, 0, 1},
        C{AnalysisKind::Levels, 100, 64}, C{AnalysisKind::Loudness, 100, 32}, C{AnalysisKind::Loudness, 5, 5}})
    EXPECT_EQ(analysis_file_limit(c.kind, c.limit), c.want);
}

class AnalysisCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> names;
    // 70 clips exceed both caps. The zero-padded number makes text order equal to numeric order,
    // so f00.wav sorts first.
    for (int i = 0; i < 70; ++i) {
      char n[16];
      std::snprintf(n, sizeof n, "f%02d.wav", i);
      clips.add(n, clip_of(std::vector<float>(2048, 0.5f), 2));
      names.push_back(n);
    }
    clips.expand("f*", names);
    clips.add("b.wav", clip_of(std::vector<float>(96000, 0.0f), 2));
    clips.fail("a.wav", "decode failed");
    // Loads without error but has rate 0, so the failure must come from the analysis and not from
    // the source.
    clips.add("c.wav", clip_of({}, 2, 0));
    // Out of order and with a repeat, as a glob plus an exact path give.
    clips.expand("mixed", {"c.wav", "b.wav", "a.wav", "b.wav"});
  }
  std::string analyze(std::string p, std::optional<std::size_t> limit = {}) {
    return run_sync(cmd_analyze(std::move(p), limit, clips));
  }
  std::string loudness(std::string p, std::optional<std::size_t> limit = {}) {
    return run_sync(cmd_analyze_loudness(std::move(p), limit, clips));
  }
  // Counts line feeds plus one, which relies on replies having no trailing one; an empty reply
  // would count as 1.
  static std::size_t lines(const std::string& s) {
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')) + 1;
  }
  MemoryClips clips;
};

TEST_F(AnalysisCommand, Refusals) {
  EXPECT_EQ(analyze(""), "Error: analyze requires a file or pattern");
  EXPECT_EQ(loudness(""), "Error: analyze_loudness requires a file or pattern");
  EXPECT_EQ(analyze("none*"), "Error: no files or bank sounds match pattern 'none*'");
  EXPECT_EQ(loudness("none*"), "Error: no files or bank sounds match pattern 'none*'");
}

TEST_F(AnalysisCommand, SortedOnceEachWithFailuresAmongTheGoodLines) {
  const std::string r = analyze("mixed");
  EXPECT_EQ(r,
            "analysis: file='a.wav' error=decode failed\n"
            "analysis: file='b.wav' dur=1.000s ch=2 sr=48000 peak_db=-inf rms_db=-inf crest_db=0.00 "
            "gain_to_target_db=0.00 (target -14.0 LUFS-ish)\n"
            "analysis: file='c.wav' error=clip has no channels or no sample rate");
  // Checked before the loudness run, which appends its own loads to the same record. b.wav appears
  // once although the pattern gives it twice.
  EXPECT_EQ(clips.loads, (std::vector<std::string>{"a.wav", "b.wav", "c.wav"}));
  const std::string l = loudness("mixed");
  EXPECT_EQ(l.substr(0, l.find('\n')), "analysis+: file='a.wav' error=decode failed");
  EXPECT_EQ(lines(l), 3u);
}

TEST_F(AnalysisCommand, LimitCutsTheSortedList) {
  // The cap applies to a limit that was given; without one all 70 clips are analyzed.
  EXPECT_EQ(lines(analyze("f*")), 70u);
  const std::string one = analyze("f*", 0);
  EXPECT_EQ(lines(one), 1u);
  EXPECT_EQ(one.rfind("analysis: file='f00.wav'", 0), 0u);
  EXPECT_EQ(lines(analyze("f*", 100)), 64u);
  EXPECT_EQ(lines(loudness("f*", 100)), 32u);
  EXPECT_EQ(lines(loudness("f*", 3)), 3u);
  EXPECT_EQ(analyze("f*").back(), ')');  // no trailing line feed
}

}  // namespace
}  // namespace velmora
