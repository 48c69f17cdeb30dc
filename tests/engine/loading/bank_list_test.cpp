// The list of loaded banks: load, reload, unload, directories and path identity.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "bank_test_support.hpp"

namespace velmora {
namespace {

using namespace velmora::bank_testing;

// Drives a BankList through loads, reloads and unloads, by file and by directory, and reads the
// outcome back with cmd_list_banks. The list may hold one bank several times and keeps load order,
// so a reload shows as a move to the end. Paths are matched by same_bank_path, which has its own
// test here. A failed operation must leave the banks already loaded in place.
TEST_F(BankTest, ListOperationsKeepOrderAndCountDuplicates) {
  BankList banks;
  // Both ids fold to "one", so messages built from the header count say 2 sounds while the list
  // says 1.
  const std::string a = write("A.vbank", make_bank({{"one", 1, bytes("1")}, {"ONE", 1, bytes("1")}}));
  const std::string b = write("b.vbank", make_bank({{"two", 1, bytes("2")}}));
  EXPECT_EQ(cmd_list_banks(banks), "No banks loaded");
  ::testing::internal::CaptureStdout();
  // Only this load passes true, and the captured output holds only its line; the two loads with
  // false print nothing.
  ASSERT_TRUE(load_bank(banks, a, true, capture()).ok());
  ASSERT_TRUE(load_bank(banks, b, false).ok());
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loaded bank '" + a + "' with 2 sounds\n");
  EXPECT_EQ(log.back(), "load_bank: successfully loaded bank '" + a + "' with 2 sounds");
  // Loading the same file again appends a second copy instead of replacing the first.
  EXPECT_EQ(cmd_list_banks(banks), a + " (1 sounds)\n" + b + " (1 sounds)\n" + a + " (1 sounds)");

  // Reload leaves one copy, at the end.
  ::testing::internal::CaptureStdout();
  auto n = reload_bank(banks, a);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Reloaded bank '" + a + "' with 2 sounds\n");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(cmd_list_banks(banks), b + " (1 sounds)\n" + a + " (1 sounds)");

  ASSERT_TRUE(load_bank(banks, a, false).ok());
  // Unloading by a path in another letter case removes both copies.
  std::string upper = a;
  // The last seven characters are "A.vbank"; only their letter case changes.
  upper.replace(upper.size() - 7, 7, "a.VBANK");
  auto removed = unload_bank(banks, upper);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(cmd_list_banks(banks), b + " (1 sounds)");

  auto again = unload_bank(banks, a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Bank '" + a + "' is not loaded");
  auto not_loaded = reload_bank(banks, a);
  ASSERT_FALSE(not_loaded.ok());
  EXPECT_EQ(not_loaded.error(), "Bank '" + a + "' is not loaded");
}

TEST_F(BankTest, FailedLoadOrReloadLeavesTheListAlone) {
  BankList banks;
  const std::string a = write("a.vbank", make_bank({{"one", 1, bytes("1")}}));
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  // These 24 bytes are longer than the 21-byte header, so the failure comes from the magic and not
  // from the end of the file.
  auto bad = load_bank(banks, write("bad.vbank", bytes("nope nope nope nope nope")), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid bank format: missing VBANK magic");
  // Overwrites the file behind a loaded bank. The reload has to parse the new content before it
  // gives up the old entry.
  write("a.vbank", bytes("broken now, not a bank"));
  auto r = reload_bank(banks, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cmd_list_banks(banks), a + " (1 sounds)");
}

TEST(SameBankPath, ComparesCanonicalPathsThenLetterCase) {
  TempDir d;
  write_bytes((d / "x.vbank").string(), {1});
  write_bytes((d / "X.VBANK").string(), {2});
  // The directory must exist for "sub/.." to resolve in the first comparison.
  std::filesystem::create_directories(d.path() / "sub");
  EXPECT_TRUE(same_bank_path((d / "x.vbank").string(), (d / "sub/../x.vbank").string()));
  EXPECT_TRUE(
      same_bank_path((d / "x.vbank").string(), (d / "X.VBANK").string()));  // distinct files, same text but case
  // Neither path exists, so there is no canonical form and the text decides. Ä matches ä, so case
  // folding covers more than ASCII.
  EXPECT_TRUE(same_bank_path("/no/such/Ä.vbank", "/no/such/ä.VBANK"));
  EXPECT_FALSE(same_bank_path((d / "x.vbank").string(), (d / "y.vbank").string()));
  EXPECT_FALSE(same_bank_path((d / "x.vbank").string(), (d / "sub/x.vbank").string()));
}

TEST_F(BankDirTest, FindsBankFilesByExtensionAndSurvivesLinkCycles) {
  // Both links lead back to a directory above them, so a search that followed them blindly would
  // never end or would list files twice.
  ASSERT_EQ(::symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/sub/deeper/up").c_str()), 0);
  std::vector<std::string> found;
  auto r = find_bank_files(root, found);
  ASSERT_TRUE(r.ok()) << r.error();
  // Directory order is unspecified, so sort before comparing.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{good1, good2, broken}));

  std::vector<std::string> none;
  // A path that is a file succeeds with nothing found.
  ASSERT_TRUE(find_bank_files(good1, none).ok());  // not a directory
  EXPECT_TRUE(none.empty());
}

TEST_F(BankDirTest, DirectoryLoadReportsEachFailure) {
  BankList banks;
  auto r = load_bank_directory(banks, root, capture());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->found, 3u);
  EXPECT_EQ(r->loaded, 2u);
  ASSERT_EQ(r->failures.size(), 1u);
  // rfind with position 0 tests for a prefix, leaving the reason after it open.
  EXPECT_EQ(r->failures[0].rfind("Failed to load '" + broken + "': ", 0), 0u);
  EXPECT_EQ(log.front(), "load_bank_directory: scanning directory '" + root + "'");

  // The banks are already in the list from the call above, yet the counts are the same, because
  // loading again adds copies.
  const std::string reply = reply_load_bank(banks, root);
  EXPECT_EQ(reply, "Warning: loaded 2/3 bank(s) from '" + root + "' but failed to load 1: " + r->failures[0]);
}

TEST_F(BankDirTest, DirectoryReloadKeepsTheOldCopyOnFailure) {
  BankList banks;
  ASSERT_TRUE(load_bank(banks, good1, false).ok());
  ASSERT_TRUE(load_bank(banks, good2, false).ok());
  // This is the file behind good2, so its reload must fail while good1's succeeds.
  write("tree/sub/b.vbank", bytes("garbage garbage garbage"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  auto n = reload_bank_directory(banks, root, capture());
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(err, "Failed to reload '" + good2 + "': Invalid bank format: missing VBANK magic\n");
  // good1 was reloaded and moved to the end; good2 kept its place and its old content of two
  // sounds.
  EXPECT_EQ(cmd_list_banks(banks), good2 + " (2 sounds)\n" + good1 + " (1 sounds)");
}

}  // namespace
}  // namespace velmora
