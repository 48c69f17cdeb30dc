/*
 * Checks reading a file in pieces cut at line ends, and the status, output and error text of a
 * search, using a temporary directory in each test. The reader tests go through pieces_of, which
 * gathers what the callback receives and turns a failed result into a marker piece plus an error
 * text. Content tests repeat each file with buffers from one byte to 256 KiB, so a boundary can
 * fall inside a line or a character. The search test calls run_search directly and expects the
 * same failure messages, each followed by a line feed.
 */
#include "bin/velmora_db/search.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_test_util.hpp"

namespace velmora::db {
namespace {

using testing::TempDir;

// Each view is copied into a string inside the callback, so the result doesn't depend on how long
// the reader's buffer lives. On failure, pieces delivered earlier stay in the list and "<error>"
// follows them; error is written only then, so a caller's empty string stays empty after a
// success.
std::vector<std::string> pieces_of(const std::string& path, std::size_t buffer, std::string* error = nullptr) {
  std::vector<std::string> pieces;
  auto r = read_line_pieces(
      path, [&](std::string_view p) { pieces.emplace_back(p); }, buffer);
  if (!r.ok() && error != nullptr) *error = r.error();
  if (!r.ok()) pieces.push_back("<error>");
  return pieces;
}

// Whatever the buffer size, the pieces put together are the file, and each
// but the last ends at a line end.
TEST(DbReadLinePieces, PiecesEndAtLineEndsAndRebuildTheFile) {
  TempDir dir;
  const std::vector<std::string> contents = {
      "",
      "no line feed at all",
      "a\n",
      "a\nb\r\nlonger line here\n\nlast without feed",
      std::string(5000, 'x') + "\n" + "short\n" + std::string(3000, 'y'),
      "caf\xC3\xA9\n\xE2\x82\xAC\n\xF0\x9F\x8E\xB5 tail",
  };
  // The small sizes are shorter than most lines here: with a one-byte buffer, the 5000 x's and
  // their line feed must still arrive without a cut inside the line.
  for (std::size_t buffer : {1u, 2u, 3u, 7u, 64u, 4096u, 256u * 1024u}) {
    for (const auto& content : contents) {
      const std::string path = dir.write("f.txt", content);
      const auto pieces = pieces_of(path, buffer);
      std::string joined;
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        // An empty file must therefore give no piece at all, not one empty piece.
        ASSERT_FALSE(pieces[i].empty());
        if (i + 1 < pieces.size()) {
          ASSERT_EQ(pieces[i].back(), '\n') << "buffer " << buffer;
        }
        joined += pieces[i];
      }
      // This also catches a failed read, because the "<error>" marker would be joined on and
      // differ from the content.
      ASSERT_EQ(joined, content) << "buffer " << buffer;
    }
  }
}

TEST(DbReadLinePieces, InvalidUtf8AnywhereFails) {
  TempDir dir;
  const std::vector<std::string> contents = {
      "\xFF",
      "{a} = {b}\n\xFF\n",
      "{a} = {b}\n" + std::string(10000, 'x') + "\xC3",  // truncated at the very end
      "caf\xC3\n",                                       // cut by a line feed
      std::string(300, 'a') + "\xE2\x82" + std::string(300, 'b'),
  };
  for (std::size_t buffer : {1u, 5u, 256u, 256u * 1024u}) {
    for (const auto& content : contents) {
      const std::string path = dir.write("bad.txt", content);
      std::string error;
      // The returned pieces are ignored: lines before the bad byte may already have been handed
      // over, and only the final error matters.
      pieces_of(path, buffer, &error);
      EXPECT_EQ(error, "Failed to read '" + path + "': stream did not contain valid UTF-8")
          << "buffer " << buffer << " " << ::testing::PrintToString(content);
    }
  }
  // A multi-byte character split across reads is fine.
  for (std::size_t buffer : {1u, 2u, 3u}) {
    const std::string path = dir.write("ok.txt", "\xF0\x9F\x8E\xB5\xE2\x82\xAC\xC3\xA9");
    EXPECT_EQ(pieces_of(path, buffer).size(), 1u);
  }
}

TEST(DbReadLinePieces, SystemErrors) {
  TempDir dir;
  const std::string file = dir.write("plain.txt", "x\n");
  struct Case {
    std::string path;
    std::string want;
  };
  // ENOENT, which an empty path gives too, has its own "not found" wording. Other failures carry
  // the system text and the Linux errno: a directory gives 21, and a path that goes through a
  // plain file gives 20.
  const std::vector<Case> cases = {
      {(dir.path() / "missing.txt").string(), "File '" + (dir.path() / "missing.txt").string() + "' not found."},
      {(dir.path() / "no/such/dir/f").string(), "File '" + (dir.path() / "no/such/dir/f").string() + "' not found."},
      {"", "File '' not found."},
      {dir.path().string(), "Failed to read '" + dir.path().string() + "': Is a directory (os error 21)"},
      {file + "/below", "Failed to read '" + file + "/below': Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    std::string error;
    pieces_of(c.path, kReadBufferSize, &error);
    EXPECT_EQ(error, c.want);
  }
}

TEST(DbReadLinePieces, NoPermission) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without permission bits";
  TempDir dir;
  const std::string path = dir.write("locked.txt", "x\n");
  // Mode 0 takes the read bit from the owner too, so opening the file fails with errno 13.
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  std::string error;
  pieces_of(path, kReadBufferSize, &error);
  EXPECT_EQ(error, "Failed to read '" + path + "': Permission denied (os error 13)");
}

TEST(DbRunSearch, OutputAndStatus) {
  TempDir dir;
  const std::string keys = dir.write("keys.txt", "{big [?red] apple} = { fruit }\n{default}\n");
  const std::string bad = dir.write("bad.txt", "{red} = {x}\n\xFF");
  const std::string empty = dir.write("empty.txt", "");
  struct Case {
    Args args;
    RunOutput want;
  };
  // Each row is {search string, file, flag} and then {status, out, err}. "red" matches the first
  // key and prints its value without the inner blanks; "nothing" falls through to the default
  // line, and an empty file gives "misc". In the bad file the first line would match "red", yet
  // the invalid byte after it fails the whole search, leaving out empty.
  const std::vector<Case> cases = {
      {{"red", keys, false}, {0, "fruit\n", ""}},
      {{"nothing", keys, false}, {0, "default\n", ""}},
      {{"big red", keys, true}, {0, "default\n", ""}},
      {{"x", empty, false}, {0, "misc\n", ""}},
      {{"red", bad, false}, {1, "", "Failed to read '" + bad + "': stream did not contain valid UTF-8\n"}},
      {{"red", dir.path().string() + "/nope", false}, {1, "", "File '" + dir.path().string() + "/nope' not found.\n"}},
  };
  for (const auto& c : cases) {
    const RunOutput r = run_search(c.args);
    EXPECT_EQ(r.status, c.want.status) << c.args.search_string << " " << c.args.filename;
    EXPECT_EQ(r.out, c.want.out) << c.args.search_string << " " << c.args.filename;
    EXPECT_EQ(r.err, c.want.err) << c.args.search_string << " " << c.args.filename;
  }
}

}  // namespace
}  // namespace velmora::db
