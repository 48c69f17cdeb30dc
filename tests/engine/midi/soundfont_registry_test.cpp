// The SoundFont registry: canonical entries, listing by file name, unloading
// by name or path in any letter case.
#include "engine/midi/soundfont_registry.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using velmora::test::TempDir;

// Returns a copy of the stored path list, so assertions can check the registry's state and not
// just the reply texts, in the order the registry holds them.
std::vector<std::string> entries(const SoundfontRegistryCell& c) { return c.get().paths; }

// Saves the working directory when constructed and puts it back on scope exit. The directory
// belongs to the whole process, so without the restore later tests would resolve relative paths
// from the wrong place.
struct CwdGuard {
  fs::path saved = fs::current_path();
  ~CwdGuard() { fs::current_path(saved); }
};

// Loads one file by four spellings and expects the same reply each time, because the reply names
// the resolved path and not the argument.
TEST(SoundfontRegistry, OneEntryPerCanonicalPath) {
  TempDir dir("velmora-sf");
  // The temporary directory may itself lie behind a symlink. Expected strings are therefore built
  // from its canonical form, or they would differ from the registered paths.
  const fs::path real = fs::canonical(dir.path());
  dir.write("fonts/piano.sf2", "x");
  fs::create_symlink(real / "fonts/piano.sf2", real / "link.sf2");
  SoundfontRegistryCell reg;
  const std::string canonical = (real / "fonts/piano.sf2").string();
  const std::string ok = "OK: soundfont registered '" + canonical + "'";
  EXPECT_EQ(cmd_load_soundfont(reg, (real / "fonts/piano.sf2").string()), ok);
  EXPECT_EQ(cmd_load_soundfont(reg, (real / "link.sf2").string()), ok);
  {
    CwdGuard cwd;
    fs::current_path(real / "fonts");
    EXPECT_EQ(cmd_load_soundfont(reg, "piano.sf2"), ok);
    // From inside fonts this climbs to the parent, re-enters fonts and skips the dot parts, ending
    // at the same file.
    EXPECT_EQ(cmd_load_soundfont(reg, "./../fonts/./piano.sf2"), ok);
  }
  EXPECT_EQ(entries(reg), std::vector<std::string>{canonical});
  EXPECT_EQ(cmd_list_soundfonts(reg), "Soundfonts: piano.sf2");
}

TEST(SoundfontRegistry, LoadFailuresAndDirectories) {
  TempDir dir("velmora-sf");
  SoundfontRegistryCell reg;
  EXPECT_EQ(cmd_load_soundfont(reg, ""), "Error: soundfont path required");
  const std::string missing = (dir / "none.sf2").string();
  EXPECT_EQ(cmd_load_soundfont(reg, missing),
            "Error resolving soundfont '" + missing + "': No such file or directory (os error 2)");
  // The explicit length 3 keeps the NUL byte inside the string; a plain literal would end at "a".
  // Searching backwards from position 0 makes this a prefix test, so the rest of the message is
  // left open.
  EXPECT_EQ(cmd_load_soundfont(reg, std::string("a\0b", 3)).rfind("Error resolving soundfont 'a", 0), 0u);
  EXPECT_TRUE(entries(reg).empty());
  // A directory registers; only a render would fail on it.
  const std::string real = fs::canonical(dir.path()).string();
  EXPECT_EQ(cmd_load_soundfont(reg, dir.path().string()), "OK: soundfont registered '" + real + "'");
  EXPECT_EQ(cmd_load_soundfont(reg, "/"), "OK: soundfont registered '/'");
  // The root has no file name, so it is listed as its whole path.
  EXPECT_EQ(cmd_list_soundfonts(reg), "Soundfonts: " + fs::path(real).filename().string() + ", /");
}

TEST(SoundfontRegistry, CanonicalPathThatIsNotUtf8) {
  TempDir dir("velmora-sf");
  // The byte 0xE9 opens a multi-byte sequence in UTF-8, but a plain dot follows it, so the name is
  // not valid UTF-8.
  const std::string bad = (dir / "caf\xe9.sf2").string();
  dir.write("caf\xe9.sf2", "x");
  SoundfontRegistryCell reg;
  EXPECT_EQ(cmd_load_soundfont(reg, bad), "Soundfont path contained invalid UTF-8");
  EXPECT_TRUE(entries(reg).empty());
  // Reached through a valid link name, the canonical path is still not UTF-8.
  fs::create_symlink(bad, dir / "ok.sf2");
  EXPECT_EQ(cmd_load_soundfont(reg, (dir / "ok.sf2").string()), "Soundfont path contained invalid UTF-8");
}

TEST(SoundfontRegistry, SameNameTwiceListedAndUnloadedTogether) {
  TempDir dir("velmora-sf");
  const fs::path real = fs::canonical(dir.path());
  dir.write("a/Grand.sf2", "x");
  dir.write("b/Grand.sf2", "y");
  dir.write("c/other.sf2", "z");
  SoundfontRegistryCell reg;
  // The order a, c, b puts a different file between the two equal names, so the listing shows load
  // order without grouping or sorting.
  for (const char* p : {"a/Grand.sf2", "c/other.sf2", "b/Grand.sf2"}) {
    const std::string path = (real / p).string();
    ASSERT_EQ(cmd_load_soundfont(reg, path), "OK: soundfont registered '" + path + "'");
  }
  EXPECT_EQ(cmd_list_soundfonts(reg), "Soundfonts: Grand.sf2, other.sf2, Grand.sf2");
  // With two candidates the entry loaded first is returned, as a full path.
  EXPECT_EQ(find_soundfont_by_name(reg, "GRAND.SF2"), (real / "a/Grand.sf2").string());
  EXPECT_EQ(find_soundfont_by_name(reg, "a/Grand.sf2"), std::nullopt);
  // One call removes both Grand.sf2 entries, and the reply repeats the caller's spelling.
  EXPECT_EQ(cmd_unload_soundfont(reg, "gRaNd.SF2"), "OK: unloaded soundfont 'gRaNd.SF2'");
  EXPECT_EQ(entries(reg), std::vector<std::string>{(real / "c/other.sf2").string()});
  EXPECT_EQ(cmd_unload_soundfont(reg, "Grand.sf2"), "Error: soundfont 'Grand.sf2' not loaded");
  // A relative path is neither a file name nor a whole entry.
  EXPECT_EQ(cmd_unload_soundfont(reg, "c/other.sf2"), "Error: soundfont 'c/other.sf2' not loaded");
  // The whole canonical path in another letter case.
  std::string upper = (real / "c/OTHER.SF2").string();
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, which a plain char may hold.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(cmd_unload_soundfont(reg, upper), "OK: unloaded soundfont '" + upper + "'");
  EXPECT_EQ(cmd_list_soundfonts(reg), "No soundfonts loaded");
  EXPECT_EQ(cmd_unload_soundfont(reg, ""), "Error: soundfont path or name required");
}

TEST(SoundfontRegistry, EntryNamesAndMatching) {
  struct Case {
    const char* entry;
    const char* display;
  };
  // Entries without a usable last part, "/" and "/x/..", are shown whole, while a trailing slash
  // is ignored, so "/x/y/" gives "y".
  for (const Case c :
       {Case{"/x/y/Piano.sf2", "Piano.sf2"}, Case{"/", "/"}, Case{"/x/..", "/x/.."}, Case{"/x/y/", "y"}}) {
    EXPECT_EQ(soundfont_display_name(c.entry), c.display) << c.entry;
  }
  EXPECT_TRUE(soundfont_entry_matches("piano.sf2", "/x/Piano.sf2"));
  EXPECT_TRUE(soundfont_entry_matches("/x/piano.sf2", "/x/Piano.sf2"));
  EXPECT_TRUE(soundfont_entry_matches("/", "/"));
  // A partial path equals neither the file name nor the full entry, so it does not match.
  EXPECT_FALSE(soundfont_entry_matches("x/piano.sf2", "/x/Piano.sf2"));
  // Letter case beyond ASCII.
  EXPECT_TRUE(soundfont_entry_matches("éclat.sf2", "/x/ÉCLAT.sf2"));
}

}  // namespace
}  // namespace velmora
