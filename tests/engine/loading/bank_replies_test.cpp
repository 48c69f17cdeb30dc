// The replies of the bank actions.
#include <filesystem>

#include <gtest/gtest.h>

#include "bank_test_support.hpp"

namespace velmora {
namespace {

using namespace velmora::bank_testing;

// Pins the exact reply texts for loading, reloading, unloading and dumping banks, for directories,
// single files and bad paths. Replies begin with OK, Warning or Error, and the wording depends on
// whether the path is a directory. Each test keeps one BankList throughout, so later replies
// depend on what earlier calls loaded or removed and the steps cannot be reordered.
TEST_F(BankDirTest, DirectoryRepliesCoverEveryOutcome) {
  BankList banks;
  std::filesystem::create_directories((dir / "emptydir").string());
  // Finding nothing to load is a warning, not an error.
  EXPECT_EQ(reply_load_bank(banks, (dir / "emptydir").string()),
            "Warning: no .vbank files found in '" + (dir / "emptydir").string() + "'");

  // This directory holds only the broken bank. With no bank loaded at all the reply is an error,
  // unlike the warning for a partial load.
  const std::string only_broken = (dir / "tree/sub/deeper").string();
  const std::string all_bad = reply_load_bank(banks, only_broken);
  EXPECT_EQ(all_bad.rfind("Error: failed to load banks from directory '" + only_broken +
                              "': Failed to load any banks: Failed to load '" + broken + "': ",
                          0),
            0u)
      << all_bad;

  const std::string sub = (dir / "tree/sub").string();
  // With the broken file gone, one bank is left under sub, hence 1/1.
  std::filesystem::remove(broken);
  EXPECT_EQ(reply_load_bank(banks, sub), "OK: loaded 1/1 bank(s) from '" + sub + "'");
  // root also contains a good bank that was never loaded. Reload touches only banks already in the
  // list, so it counts 1.
  EXPECT_EQ(reply_reload_bank(banks, root), "OK: reloaded 1 bank(s) from '" + root + "'");
  // Loading from this empty directory gave a warning, but reloading or unloading where no loaded
  // bank lies is an error.
  EXPECT_EQ(reply_reload_bank(banks, (dir / "emptydir").string()),
            "Error: failed to reload banks from directory '" + (dir / "emptydir").string() +
                "': No loaded banks found in directory '" + (dir / "emptydir").string() + "'");
  EXPECT_EQ(reply_unload_bank(banks, root), "OK: unloaded 1 bank from '" + root + "'");
  EXPECT_EQ(reply_unload_bank(banks, root),
            "Error: failed to unload '" + root + "': No loaded banks found in directory '" + root + "'");
}

TEST_F(BankTest, FileReplies) {
  BankList banks;
  const std::string a = write("r.vbank", make_bank({{"x", 1, bytes("1")}}));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(reply_load_bank(banks, a), "OK: loaded bank '" + a + "'");
  EXPECT_EQ(reply_reload_bank(banks, a), "OK: reloaded bank '" + a + "'");
  ::testing::internal::GetCapturedStdout();
  // An empty path is treated as a file that does not exist.
  EXPECT_EQ(reply_load_bank(banks, ""), "Error: failed to load bank '': No such file or directory (os error 2)");
  EXPECT_EQ(reply_reload_bank(banks, (dir / "zz.vbank").string()), "Error: failed to reload bank '" +
                                                                       (dir / "zz.vbank").string() + "': Bank '" +
                                                                       (dir / "zz.vbank").string() + "' is not loaded");
  // Adds a second copy, so the unload removes two and the reply uses the plural.
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  EXPECT_EQ(reply_unload_bank(banks, a), "OK: unloaded 2 banks from '" + a + "'");
  EXPECT_EQ(reply_unload_bank(banks, a), "Error: failed to unload '" + a + "': Bank '" + a + "' is not loaded");
  // The embedded null is rejected as an invalid path before the list is searched, so the reply is
  // not "is not loaded".
  const std::string nul = a + std::string(1, '\0');
  EXPECT_EQ(reply_unload_bank(banks, nul), "Error: failed to unload '" + nul + "': Invalid argument (os error 22)");
}

TEST_F(BankTest, DumpBankPaths) {
  BankList banks;
  const std::string out = (dir / "paths.txt").string();
  EXPECT_EQ(cmd_dump_bank_paths(banks, out), "No banks loaded");
  // With an empty list the output file is not even created.
  EXPECT_FALSE(std::filesystem::exists(out));

  // Banks without sounds still count as loaded and are dumped.
  const std::string a = write("d1.vbank", make_bank({}));
  const std::string b = write("d2.vbank", make_bank({}));
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  ASSERT_TRUE(load_bank(banks, b, false).ok());
  // Old content longer than the new text would leave trailing z characters if the file were not
  // truncated.
  write_bytes(out, std::vector<std::uint8_t>(100, 'z'));  // replaced whole
  EXPECT_EQ(cmd_dump_bank_paths(banks, out), "OK: dumped 2 bank path(s) to '" + out + "'");
  auto text = read_bytes(out);
  // Paths come in load order with a newline between them and none at the end.
  EXPECT_EQ(std::string(text.begin(), text.end()), a + "\n" + b);

  EXPECT_EQ(cmd_dump_bank_paths(banks, ""), "Error: failed to write '': No such file or directory (os error 2)");
  // Missing parent directories are not created; the system's error is passed on in the reply.
  EXPECT_EQ(
      cmd_dump_bank_paths(banks, (dir / "no/such/dir/x.txt").string()),
      "Error: failed to write '" + (dir / "no/such/dir/x.txt").string() + "': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora
