// The block scan (large blocks, parts scanned on several threads) against
// the piece-by-piece scan with one scanner, on generated files: same value,
// same fallback, same errors, wherever the blocks and parts are cut.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bin/velmora_db/match.hpp"
#include "bin/velmora_db/search.hpp"
#include "db_test_util.hpp"

namespace velmora::db {
namespace {

using testing::TempDir;

std::string outcome(const velmora::Result<std::string>& r) { return r ? "ok: " + *r : "error: " + r.error(); }

// Small blocks and low thresholds, so that even short files are cut into
// several blocks and parts.
const std::vector<BlockScan> kCuts = {
    {7, 1000, 1}, {64, 1000, 1}, {300, 1, 8}, {4096, 100, 3}, {16 * 1024 * 1024, 2 * 1024 * 1024, 0}};

void expect_same(const std::string& path, const std::string& search, bool strict, const std::string& what) {
  const Query q(search, strict);
  const std::string want = outcome(search_file_sequential(path, q));
  for (const BlockScan& cut : kCuts) {
    const Query fresh(search, strict);
    ASSERT_EQ(outcome(search_file(path, fresh, cut)), want)
        << what << " search " << ::testing::PrintToString(search) << (strict ? " strict" : "") << " block "
        << cut.block_size << " parallel from " << cut.parallel_from << " threads " << cut.threads;
  }
}

TEST(DbBlockScan, GeneratedFilesGiveThePieceByPieceResult) {
  static const std::vector<std::string> atoms = {"{",
                                                 "}",
                                                 "(",
                                                 ")",
                                                 "[",
                                                 "]",
                                                 "?",
                                                 "!",
                                                 "=",
                                                 " ",
                                                 "  ",
                                                 "\t",
                                                 "\r",
                                                 "\n",
                                                 "\n",
                                                 "\n",
                                                 "\r\n",
                                                 "a",
                                                 "b",
                                                 "ab",
                                                 "A",
                                                 "7",
                                                 "-",
                                                 "key1",
                                                 "key12",
                                                 "[?tag1]",
                                                 "[!b!]",
                                                 "[? ]",
                                                 "{a} = {v}",
                                                 "(b) = (w)",
                                                 "{key12} = {v12}",
                                                 "{x [?key1]} = {t1}",
                                                 "\u00A0",
                                                 "\u3000",
                                                 "\xC3\xA9",
                                                 "\xF0\x9F\x8E\xB5",
                                                 "{fallback}",
                                                 "x"};
  static const std::vector<std::string> searches = {"", "ab", "key1", "key12", "tag1", "zz", "\xC3\xA9"};
  TempDir dir;
  std::mt19937 rng(977);
  std::uniform_int_distribution<std::size_t> len(0, 400);
  std::uniform_int_distribution<std::size_t> pick(0, atoms.size() - 1);
  for (int i = 0; i < 200; ++i) {
    std::string text;
    for (std::size_t n = len(rng); n > 0; --n) text += atoms[pick(rng)];
    // Now and then a byte that is no UTF-8, or a line longer than the blocks.
    if (i % 17 == 0) text.insert(rng() % (text.size() + 1), "\xFF");
    if (i % 23 == 0) text.insert(rng() % (text.size() + 1), std::string(5000, 'q') + "\n");
    const std::string path = dir.write("f.txt", text);
    for (const auto& search : searches) {
      for (bool strict : {false, true}) expect_same(path, search, strict, ::testing::PrintToString(text));
    }
  }
}

// A file of the benchmark's shape, big enough for the default cuts to use
// several threads, with the key near its end and at none of the lines.
TEST(DbBlockScan, ALargeFileGivesThePieceByPieceResult) {
  TempDir dir;
  std::string text;
  for (int i = 0; i < 120000; ++i) {
    const std::string k = std::to_string(1000000 + i);
    switch (i % 4) {
      case 0: text += "{key" + k + " item} = {value " + k + "}\n"; break;
      case 1: text += "{key" + k + " [?tag" + k + "] thing} = {value " + k + "}\n"; break;
      case 2: text += "(key" + k + " [big box" + k + "!]) = (value " + k + ")\n"; break;
      default: text += "{[!key" + k + "] other} = { value " + k + " }\n"; break;
    }
  }
  text += "{tail}\n";
  const std::string path = dir.write("big.txt", text);
  for (const auto& [search, strict] : std::vector<std::pair<std::string, bool>>{{"key1119999", false},
                                                                                {"key1119998", true},
                                                                                {"tag1000001", true},
                                                                                {"nothing", false},
                                                                                {"box1060002", false}}) {
    const Query q(search, strict);
    const std::string want = outcome(search_file_sequential(path, q));
    EXPECT_EQ(outcome(search_file(path, q, BlockScan{1 << 20, 1 << 18, 6})), want) << search;
    EXPECT_EQ(outcome(search_file(path, q)), want) << search;
  }
  EXPECT_EQ(outcome(search_file(path, Query("zzz", false))), "ok: tail");
  EXPECT_EQ(outcome(search_file(path, Query("nothing", false))), "ok: value 1000001");  // "thing" lies inside it
  // A byte that is no UTF-8 far past the matching line (and past the runs
  // the file is checked in) still fails the lookup, on one thread or several.
  std::string bad = text;
  bad.insert(bad.size() - 300000, "\xFF");
  const std::string bad_path = dir.write("bad.txt", bad);
  for (const BlockScan& how : {BlockScan{16 * 1024 * 1024, 2 * 1024 * 1024, 1}, BlockScan{1 << 20, 1 << 18, 6}}) {
    EXPECT_EQ(outcome(search_file(bad_path, Query("key1000004", false), how)),
              outcome(search_file_sequential(bad_path, Query("key1000004", false))));
    EXPECT_NE(outcome(search_file(bad_path, Query("key1000004", false), how)).find("valid UTF-8"), std::string::npos);
  }
  EXPECT_EQ(outcome(search_file(path + ".missing", Query("x", false))),
            outcome(search_file_sequential(path + ".missing", Query("x", false))));
}

}  // namespace
}  // namespace velmora::db
