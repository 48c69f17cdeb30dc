// File resolution: extensions, candidates beside the executable, globs in
// directory order, bank references and dir/bank/sound patterns.
#include <gtest/gtest.h>

#include "engine/loading/load_test_support.hpp"
#include "engine/loading/resolve.hpp"

namespace velmora {
namespace {

using loadtest::TempDir;
using loadtest::write_wav;
using Strings = std::vector<std::string>;

// The extension is what follows the last dot of the last path component, with its case kept. A
// trailing dot gives an empty extension, while no dot, or only a leading one, gives none. Trailing
// "/" and "/." are ignored, so "dir/file.wav/." still gives "wav". Addresses get no special
// treatment: the query stays in "mp3?v=2".
TEST(PathExtension, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"door.wav", "wav"},
      {"a.b.c", "c"},
      {"door.", ""},
      {".hidden", std::nullopt},
      {"noext", std::nullopt},
      {"dir.d/noext", std::nullopt},
      {"dir/file.OGG", "OGG"},
      {"dir/file.wav/", "wav"},
      {"dir/file.wav/.", "wav"},
      {"dir/..", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
      {"https://host/sfx/clip.mp3?v=2", "mp3?v=2"},
      {"https://host/", std::nullopt},
      {"https://host/stream", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(path_extension(in), out) << in;
}

TEST(HasAudioExtension, ElevenExtensionsInAnyCase) {
  for (auto ext : kAudioExtensions) {
    EXPECT_TRUE(has_audio_extension("x." + std::string(ext)));
    std::string upper(ext);
    for (auto& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_TRUE(has_audio_extension("x." + upper));
  }
  // Near misses: "x." has an empty extension, ".wav" has none, and "x.wave" shows that the whole
  // extension must match, not just its start.
  for (const char* no : {"notes.txt", "x", "x.", ".wav", "x.wave", "x.mp4"})
    EXPECT_FALSE(has_audio_extension(no)) << no;
}

// Each test gets its own fixture object and so its own directory. p() turns a relative name into a
// path inside it, which keeps results independent of the working directory.
class ResolveFiles : public ::testing::Test {
 protected:
  TempDir dir;
  std::string p(const std::string& rel) const { return dir / rel; }
};

TEST_F(ResolveFiles, ExtensionlessNameTriesExtensionsInListOrder) {
  write_wav(p("sounds/door.wav"));
  write_wav(p("sounds/door.mp3"));
  EXPECT_EQ(find_with_audio_extension_in(std::nullopt, p("sounds/door")), p("sounds/door.wav"));
  // The opus file is written last and still wins over the wav, so the order comes from the
  // extension list and not from the age of the files. Passing nullopt means there is no executable
  // directory to try.
  write_wav(p("sounds/door.opus"));
  EXPECT_EQ(find_with_audio_extension_in(std::nullopt, p("sounds/door")), p("sounds/door.opus"));
  // A name with an extension (an empty one too) tries nothing.
  EXPECT_EQ(find_with_audio_extension_in(std::nullopt, p("sounds/door.")), std::nullopt);
  // The name itself wins when it is a file.
  write_wav(p("sounds/door"));
  EXPECT_EQ(find_with_audio_extension_in(std::nullopt, p("sounds/door")), p("sounds/door"));
}

TEST_F(ResolveFiles, RelativeNameFoundBesideTheExecutable) {
  write_wav(p("assets_only_here/beep.wav"));
  const std::string rel = "assets_only_here/beep";
  // The name must not exist below the working directory, or that candidate would be found first
  // and the checks below would say nothing about the executable directory.
  ASSERT_FALSE(is_regular_file(rel + ".wav"));
  EXPECT_EQ(first_existing_path_in(dir.path().string(), rel + ".wav"), p(rel + ".wav"));
  EXPECT_EQ(find_with_audio_extension_in(dir.path().string(), rel), p(rel + ".wav"));
  EXPECT_EQ(first_existing_path_in(std::nullopt, rel + ".wav"), std::nullopt);
  // An absolute name is its own only candidate.
  EXPECT_EQ(first_existing_path_in(dir.path().string(), "/" + rel + ".wav"), std::nullopt);
}

TEST_F(ResolveFiles, DirectoryIsNoRegularFile) {
  std::filesystem::create_directories(p("sounds"));
  // Stricter than resolve_file_all_with, which accepts an existing directory as an exact match.
  EXPECT_EQ(first_existing_path_in(std::nullopt, p("sounds")), std::nullopt);
  EXPECT_FALSE(is_regular_file(p("sounds")));
}

TEST_F(ResolveFiles, GlobMatchesCaseInsensitivelyInByteOrderAndSkipsHiddenAndSubdirs) {
  for (auto n : {"sounds/b.Wav", "sounds/a.wav", "sounds/.c.wav", "sounds/sub/d.wav", "sounds/C.WAV"}) write_wav(p(n));
  // Byte order puts capitals first: 'C' is 0x43 and 'a' is 0x61, so C.WAV precedes a.wav although
  // matching ignores case. The star matches neither the hidden .c.wav nor anything below sub/.
  EXPECT_EQ(glob_unique_in(std::nullopt, p("sounds/*.WAV")),
            (Strings{p("sounds/C.WAV"), p("sounds/a.wav"), p("sounds/b.Wav")}));
  // A hidden file is matched only when the pattern itself spells the leading dot.
  EXPECT_EQ(glob_unique_in(std::nullopt, p("sounds/.*.wav")), (Strings{p("sounds/.c.wav")}));
  EXPECT_EQ(glob_unique_in(std::nullopt, p("sounds/*/*.wav")), (Strings{p("sounds/sub/d.wav")}));
  EXPECT_EQ(glob_unique_in(std::nullopt, p("sounds/?.wav")),
            (Strings{p("sounds/C.WAV"), p("sounds/a.wav"), p("sounds/b.Wav")}));
  EXPECT_EQ(glob_unique_in(std::nullopt, p("sounds/[AB].wav")), (Strings{p("sounds/a.wav"), p("sounds/b.Wav")}));
  // Case folding applies inside a negated set too: [!ab] also rules out b.Wav, which leaves C.WAV.
  EXPECT_EQ(glob_unique_in(std::nullopt, p("sounds/[!ab].wav")), (Strings{p("sounds/C.WAV")}));
}

TEST_F(ResolveFiles, GlobDepthFirstAcrossDirectories) {
  // The files are created out of order on purpose. Directory a is finished before b is entered,
  // and c.wav is a directory whose name looks like a file, so the middle star must descend into
  // it.
  for (auto n : {"m/b/2.wav", "m/a/9.wav", "m/a/1.wav", "m/c.wav/x.wav"}) write_wav(p(n));
  EXPECT_EQ(glob_unique_in(std::nullopt, p("m/*/*.wav")),
            (Strings{p("m/a/1.wav"), p("m/a/9.wav"), p("m/b/2.wav"), p("m/c.wav/x.wav")}));
}

TEST_F(ResolveFiles, RelativeGlobAlsoWalksTheExecutableDirectoryWithoutDuplicates) {
  write_wav(p("rel_glob_dir/x.wav"));
  // The relative pattern is tried below the working directory and below the given one. Matches
  // from the latter come back with that directory in front.
  auto found = glob_unique_in(dir.path().string(), "rel_glob_dir/*.wav");
  EXPECT_EQ(found, (Strings{p("rel_glob_dir/x.wav")}));
  // An absolute pattern is walked once.
  EXPECT_EQ(glob_unique_in(dir.path().string(), p("rel_glob_dir/*.wav")), (Strings{p("rel_glob_dir/x.wav")}));
}

TEST_F(ResolveFiles, ResolveAllForPlainTexts) {
  write_wav(p("sounds/a.wav"));
  write_wav(p("sounds/B.Wav"));
  write_wav(p("sounds/notes.txt"));
  write_wav(p("sounds/x.ogg"));
  // Left at its defaults, with no bank list and no log, so these results come from the file system
  // and the address rule alone.
  ResolveEnv env;
  struct Case {
    std::string pattern;
    Strings expected;
  };
  const Case cases[] = {
      {p("sounds/a.wav"), {p("sounds/a.wav")}},
      {p("sounds/a"), {p("sounds/a.wav")}},
      {p("sounds"), {p("sounds")}},  // an existing directory is an exact match
      {p("sounds/*"), {p("sounds/B.Wav"), p("sounds/a.wav"), p("sounds/x.ogg")}},  // notes.txt dropped
      {p("sounds/*.WAV"), {p("sounds/B.Wav"), p("sounds/a.wav")}},
      {p("sounds/missing.wav"), {}},
      {"nofile_nowhere_no_slash", {}},
      {"https://host/a.mp3", {"https://host/a.mp3"}},
      {"http://host/", {"http://host/"}},
      {"HTTPS://nowhere.invalid/a.mp3", {}},  // case matters for addresses: a path, and missing
  };
  // The order within expected counts. "sounds/a" gains its extension, while an http or https
  // address is returned as it stands without looking for a file.
  for (const auto& c : cases) EXPECT_EQ(resolve_file_all_with(env, c.pattern), c.expected) << c.pattern;
}

TEST_F(ResolveFiles, ResolveFilePicksOneOfTheMatches) {
  write_wav(p("r/a.wav"));
  write_wav(p("r/b.wav"));
  ResolveEnv env;
  Strings logs;
  env.log = [&](std::string_view m) { logs.emplace_back(m); };
  std::set<std::string> seen;
  // If both files are equally likely, 64 draws miss one of them with a chance of 2^-63, so the
  // test does not fail by luck. The set also shows that nothing else is ever picked.
  for (int i = 0; i < 64; ++i) seen.insert(*resolve_file_with(env, p("r/*.wav")));
  EXPECT_EQ(seen, (std::set<std::string>{p("r/a.wav"), p("r/b.wav")}));
  // Cleared so that back() can only be a line from the next call.
  logs.clear();
  EXPECT_EQ(resolve_file_with(env, p("r/*.mp3")), std::nullopt);
  EXPECT_EQ(logs.back(), "resolve_file: no matches found");
  EXPECT_EQ(resolve_file_with(env, p("r/a.wav")), p("r/a.wav"));
}

// The map key and the entry's own id are kept equal. The count is taken from the map afterwards,
// so an id given twice counts once.
Bank make_bank(const std::string& path, std::initializer_list<const char*> ids) {
  Bank b;
  b.path = path;
  for (auto id : ids) {
    BankEntry e;
    e.id = id;
    b.sounds[id] = e;
  }
  b.num_sounds = static_cast<std::uint32_t>(b.sounds.size());
  return b;
}

class ResolveBanks : public ::testing::Test {
 protected:
  BankList banks;
  ResolveEnv env;
  void SetUp() override {
    banks.set({make_bank("/data/SFX.vbank", {"door", "step1", "step2", "axb1", "a.b"}),
               make_bank("/other/sfx.vbank", {"door", "bell"}), make_bank("/x/music/sfx.vbank", {"door"}),
               make_bank("C:\\banks\\ui.vbank", {"click"})});
    // env only points at the list, so changes a test makes to banks later are seen by the next
    // lookup.
    env.banks = &banks;
  }
  // For wild matches inside one bank, where the order of the ids is not part of what is checked.
  Strings sorted(Strings v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// The bank part is compared with the end of each bank path, ignoring case, and the result is
// spelled as stored: "ui.vbank:CLICK" gives the backslash path and "click". A longer bank part
// narrows the choice, so "other/sfx.vbank" reaches the second bank.
TEST_F(ResolveBanks, ReferencesTable) {
  struct Case {
    std::string pattern;
    Strings expected;
  };
  const Case cases[] = {
      {"bank://sfx.vbank:Door", {"bank:///data/SFX.vbank:door"}},  // first bank in list order only
      {"bank://other/sfx.vbank:bell", {"bank:///other/sfx.vbank:bell"}},
      {"bank://sfx.vbank:bell", {}},                             // only the first matching bank is searched
      {"bank://sfx.vbank:", {}},                                 // the empty id
      {"bank://sfx", {}},                                        // no ':'
      {"bank://C:/banks/sfx.vbank", {}},                         // only a drive colon
      {"bank://:door", {"bank:///data/SFX.vbank:door"}},         // empty key: the first bank
      {"bank://sfx.vbank:a.b", {"bank:///data/SFX.vbank:a.b"}},  // literal lookup
      {"bank://ui.vbank:CLICK", {"bank://C:\\banks\\ui.vbank:click"}},
      {"bank://nomatch.vbank:door", {}},
      {"bank://", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_file_all_with(env, c.pattern), c.expected) << c.pattern;
}

TEST_F(ResolveBanks, WildSoundPartsUseTheUnescapedExpression) {
  EXPECT_EQ(sorted(resolve_file_all_with(env, "bank://sfx.vbank:Step*")),
            (Strings{"bank:///data/SFX.vbank:step1", "bank:///data/SFX.vbank:step2"}));
  // '.' keeps its meaning: a.b* also matches axb1.
  EXPECT_EQ(sorted(resolve_file_all_with(env, "bank://sfx.vbank:a.b*")),
            (Strings{"bank:///data/SFX.vbank:a.b", "bank:///data/SFX.vbank:axb1"}));
  // '?' stands for exactly one character and step1 and step2 have one after "step", so both
  // patterns find the same ids. No sorting is needed, as both scan the same bank.
  EXPECT_EQ(resolve_file_all_with(env, "bank://sfx.vbank:step?"), resolve_file_all_with(env, "bank://sfx.vbank:step*"));
  // A pattern that does not compile matches nothing.
  EXPECT_EQ(resolve_file_all_with(env, "bank://sfx.vbank:(step*"), Strings{});
  EXPECT_EQ(resolve_file_all_with(env, "bank://sfx.vbank:step[*"), Strings{});
}

TEST_F(ResolveBanks, RegexText) {
  // The text is lower-cased and anchored at both ends; '*' becomes ".*" and '?' becomes ".".
  // Everything else passes through unescaped, so brackets and dots act as regex syntax.
  EXPECT_EQ(sound_pattern_regex("Step*"), "^step.*$");
  EXPECT_EQ(sound_pattern_regex("a?b.c"), "^a.b.c$");
  EXPECT_EQ(sound_pattern_regex(""), "^$");
}

TEST_F(ResolveBanks, HugeAlternationsStayWithinTheMemoryCap) {
  // A pattern that would need a very large automaton compiles to nothing
  // (or matches) without exhausting memory; either way it returns.
  std::string p = "bank://sfx.vbank:";
  // Ten characters a round make 20,000 in all, before the wildcards are expanded.
  for (int i = 0; i < 2000; ++i) p += "(a*)*(b?)*";
  p += "*";
  auto r = resolve_file_all_with(env, p);
  // Only the first matching bank is searched, and it holds five sounds.
  EXPECT_LE(r.size(), 5u);
}

TEST_F(ResolveBanks, StrictDirBankSoundPaths) {
  // Split points are tried left to right: music + sfx/door, then music/sfx + door.
  EXPECT_EQ(resolve_file_all_with(env, "music/sfx/door"), (Strings{"bank:///x/music/sfx.vbank:door"}));
  // Every bank whose path ends in sfx.vbank and holds the id contributes.
  EXPECT_EQ(resolve_file_all_with(env, "SFX/Door"),
            (Strings{"bank:///data/SFX.vbank:door", "bank:///other/sfx.vbank:door", "bank:///x/music/sfx.vbank:door"}));
  EXPECT_EQ(resolve_file_all_with(env, "sfx/bell"), (Strings{"bank:///other/sfx.vbank:bell"}));
  EXPECT_EQ(resolve_file_all_with(env, "sfx/nothing"), Strings{});
  // Without '/' banks are not consulted.
  EXPECT_EQ(resolve_file_all_with(env, "door"), Strings{});
  // A trailing '/' is no split point.
  EXPECT_EQ(resolve_file_all_with(env, "sfx/"), Strings{});
}

TEST_F(ResolveBanks, WildDirBankPatternsAfterFilesystemMatches) {
  TempDir dir;
  write_wav(dir / "sfx/step9.wav");
  const std::string pat = dir / "sfx/step*";
  // The filesystem path does not end in a bank path, so only the file.
  EXPECT_EQ(resolve_file_all_with(env, pat), (Strings{dir / "sfx/step9.wav"}));
  // Relative this time, so the bank part is just "sfx" and fits the loaded banks. The file from
  // above is in the temporary directory and is not seen.
  EXPECT_EQ(sorted(resolve_file_all_with(env, "sfx/step*")),
            (Strings{"bank:///data/SFX.vbank:step1", "bank:///data/SFX.vbank:step2"}));
  EXPECT_EQ(resolve_file_all_with(env, "sfx/Bel?"), (Strings{"bank:///other/sfx.vbank:bell"}));
  // A wild pattern without '/' never looks at banks.
  EXPECT_EQ(resolve_file_all_with(env, "step*"), Strings{});
}

TEST_F(ResolveBanks, BankListedTwiceContributesTwice) {
  // push_back may be given an element of the same vector, even when it has to grow. The copy has
  // the same path and ids, and bank matches are not merged the way glob results are.
  banks.write([](std::vector<Bank>& v) { v.push_back(v[1]); });
  EXPECT_EQ(resolve_file_all_with(env, "sfx/bell"),
            (Strings{"bank:///other/sfx.vbank:bell", "bank:///other/sfx.vbank:bell"}));
}

TEST_F(ResolveBanks, LogLinesFollowTheSteps) {
  Strings logs;
  env.log = [&](std::string_view m) { logs.emplace_back(m); };
  (void)resolve_file_all_with(env, "nofile_here");
  // The whole sequence is compared, so a new, missing or reworded line fails here. The 4 is the
  // number of banks listed in SetUp.
  EXPECT_EQ(logs,
            (Strings{"resolve_file_all ENTER: pattern='nofile_here'", "resolve_file_all: exact path not in filesystem",
                     "resolve_file_all: checking 4 loaded bank(s) for pattern match",
                     "resolve_file_all: pattern 'nofile_here' has no '/', skipping bank lookup (strict mode)"}));
  logs.clear();
  (void)resolve_file_all_with(env, "x/*.zz");
  // Must stop the test when too few lines came, since the next checks index into the list.
  ASSERT_GE(logs.size(), 4u);
  // A pattern with a wildcard goes straight to the glob; the exact path step is not logged.
  EXPECT_EQ(logs[1], "resolve_file_all: wildcard detected in pattern");
  EXPECT_EQ(logs[2], "resolve_file_all: filesystem glob found 0 matches");
  EXPECT_EQ(logs.back(), "resolve_file_all: returning 0 total matches");
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST_F(ResolveFiles, LiteralComponentsMatchRegardlessOfCaseToo) {
  write_wav(p("Sounds/a.wav"));
  // Results carry the name as it is on disk, not as the pattern spells it.
  EXPECT_EQ(glob_unique_in(std::nullopt, p("SOUNDS/*.wav")), (Strings{p("Sounds/a.wav")}));
  // The star may match nothing, so this still finds a.wav.
  EXPECT_EQ(glob_unique_in(std::nullopt, p("sounds/A.WAV*")), (Strings{p("Sounds/a.wav")}));
  // A "." component is kept in the result instead of being folded away.
  EXPECT_EQ(glob_unique_in(std::nullopt, p("Sounds/./*.wav")), (Strings{p("Sounds/./a.wav")}));
}

}  // namespace
}  // namespace velmora
