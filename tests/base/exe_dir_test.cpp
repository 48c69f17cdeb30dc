// The executable directory and the candidate paths of an asset name.
#include "base/exe_dir.hpp"

#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using V = std::vector<std::string>;

// The name as given comes first and the joined path second; an absolute name or a missing
// directory leaves only the first. The join is not normalised, so "../" stays in the text.
TEST(AssetPathCandidates, Table) {
  struct Case {
    std::optional<std::string> dir;
    std::string name;
    V expected;
  } cases[] = {
      {std::string("/opt/velmora/bin"), "/abs/file.wav", {"/abs/file.wav"}},
      {std::nullopt, "/abs/file.wav", {"/abs/file.wav"}},
      {std::string("/opt/velmora/bin"),
       "assets/hrtf/x.bin",
       {"assets/hrtf/x.bin", "/opt/velmora/bin/assets/hrtf/x.bin"}},
      {std::nullopt, "assets/hrtf/x.bin", {"assets/hrtf/x.bin"}},
      {std::string("/opt/bin"), "sound.wav", {"sound.wav", "/opt/bin/sound.wav"}},
      {std::string("/opt/bin"), "../share/a.wav", {"../share/a.wav", "/opt/bin/../share/a.wav"}},
      // A join that gives the name itself again adds nothing.
      {std::string(""), "a.wav", {"a.wav"}},
      {std::string("/"), "/", {"/"}},
  };
  for (auto& c : cases) {
    EXPECT_EQ(asset_path_candidates_in(c.dir, c.name), c.expected)
        << "dir " << c.dir.value_or("<none>") << " name " << c.name;
  }
}

// The name itself leads the list whatever it is, even when it is empty.
TEST(AssetPathCandidates, NeverEmpty) {
  for (std::string name : {"", "x", "/", "a/b"}) {
    EXPECT_FALSE(asset_path_candidates(name).empty()) << name;
    EXPECT_EQ(asset_path_candidates(name).front(), name);
  }
}

TEST(ExeDir, IsTheDirectoryOfThisProgram) {
  init_exe_dir();
  auto dir = exe_dir();
  ASSERT_TRUE(dir.has_value());
  // On Linux this link points at the running binary, which gives an answer independent of
  // exe_dir() to compare with.
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  EXPECT_EQ(*dir, self.parent_path().string());
  EXPECT_TRUE(std::filesystem::path(*dir).is_absolute());
  // A second call changes nothing, also after the working directory moves.
  auto old = std::filesystem::current_path();
  // A directory worked out again from a relative path would now differ.
  std::filesystem::current_path("/");
  init_exe_dir();
  EXPECT_EQ(exe_dir(), dir);
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  std::filesystem::current_path(old);
  EXPECT_EQ(asset_path_candidates("x.bin"), (V{"x.bin", (std::filesystem::path(*dir) / "x.bin").string()}));
}

}  // namespace
}  // namespace velmora
