#include "base/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {}));
}

std::string text_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ReplaceFile, NewAndExistingTargetsGetTheWholeContent) {
  test::TempDir d{"velmora-replace"};
  const fs::path t = d.path() / "out.json";
  ASSERT_TRUE(replace_file_contents(t.string(), "first").ok());
  EXPECT_EQ(text_of(t), "first");
  ASSERT_TRUE(replace_file_contents(t.string(), "second, longer").ok());
  EXPECT_EQ(text_of(t), "second, longer");
  EXPECT_EQ(entries(d.path()), 1u);  // no temporary file left beside it
}

TEST(ReplaceFile, NewFileGetsModeFromTheUmask) {
  test::TempDir d{"velmora-replace"};
  const fs::path t = d.path() / "m.bin";
  const mode_t old = ::umask(022);
  ASSERT_TRUE(replace_file_contents(t.string(), "x").ok());
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(t.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(ReplaceFile, UncommittedFileLeavesTheTargetAlone) {
  test::TempDir d{"velmora-replace"};
  const fs::path t = d.path() / "keep.wav";
  ASSERT_TRUE(replace_file_contents(t.string(), "old").ok());
  {
    auto f = ReplacingFile::open(t.string());
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_FALSE(f->in_place());
    EXPECT_NE(f->writing_path(), t.string());
    EXPECT_EQ(fs::path(f->writing_path()).parent_path(), d.path());
    ASSERT_EQ(::write(f->fd(), "half", 4), 4);
    EXPECT_EQ(entries(d.path()), 2u);
  }  // dropped: abandoned
  EXPECT_EQ(text_of(t), "old");
  EXPECT_EQ(entries(d.path()), 1u);
}

TEST(ReplaceFile, TemporaryNamesAreUnique) {
  test::TempDir d{"velmora-replace"};
  const fs::path t = d.path() / "same";
  auto a = ReplacingFile::open(t.string());
  auto b = ReplacingFile::open(t.string());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->writing_path(), b->writing_path());
}

TEST(ReplaceFile, ASymlinkStaysAndItsTargetIsReplaced) {
  test::TempDir d{"velmora-replace"};
  fs::create_directory(d.path() / "real");
  const fs::path real = d.path() / "real" / "file.wav";
  ASSERT_TRUE(replace_file_contents(real.string(), "old").ok());
  fs::create_symlink("real/file.wav", d.path() / "link.wav");
  ASSERT_TRUE(replace_file_contents((d.path() / "link.wav").string(), "new").ok());
  EXPECT_TRUE(fs::is_symlink(d.path() / "link.wav"));
  EXPECT_EQ(text_of(real), "new");
  // A dangling link gets its target created.
  fs::create_symlink("real/later.wav", d.path() / "dangling.wav");
  ASSERT_TRUE(replace_file_contents((d.path() / "dangling.wav").string(), "made").ok());
  EXPECT_TRUE(fs::is_symlink(d.path() / "dangling.wav"));
  EXPECT_EQ(text_of(d.path() / "real" / "later.wav"), "made");
}

TEST(ReplaceFile, APipeIsWrittenInPlaceOnlyWhileSomebodyReadsIt) {
  test::TempDir d{"velmora-replace"};
  const fs::path fifo = d.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto none = replace_file_contents(fifo.string(), "nobody listens");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "'" + fifo.string() + "' has no reader");
  EXPECT_TRUE(is_target_refusal(none.error()));
  const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  // More than the pipe holds, so the writer has to wait for the reader.
  const std::string big(1 << 20, 'p');
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    while (got.size() < big.size()) {
      const ssize_t n = ::read(rfd, buf, sizeof buf);
      if (n > 0)
        got.append(buf, static_cast<std::size_t>(n));
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto r = replace_file_contents(fifo.string(), big);
  reader.join();
  ::close(rfd);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(got, big);
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST(ReplaceFile, AReaderThatStopsReadingFailsTheWriteInsteadOfHangingIt) {
  test::TempDir d{"velmora-replace"};
  const fs::path fifo = d.path() / "stuck";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int rfd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rfd, 0);
  auto opened = open_write_target(fifo.string(), 0);
  ASSERT_TRUE(opened.ok()) << opened.error();
  const std::string big(1 << 20, 's');
  auto w = write_all_bytes(*opened, big.data(), big.size(), 200);
  ::close(*opened);
  ::close(rfd);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error(), "the reader took nothing for 200 ms");
}

TEST(ReplaceFile, ErrorsAreTheSystemsText) {
  auto r = replace_file_contents("/nonexistent-dir/x.json", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  test::TempDir d{"velmora-replace"};
  auto dir = replace_file_contents(d.path().string(), "x");  // a directory is no file
  ASSERT_FALSE(dir.ok());
  EXPECT_EQ(dir.error(), "'" + d.path().string() + "' is not a file");
  auto full = replace_file_contents("/dev/full", "x");
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error(), "No space left on device (os error 28)");
}

// Paths through links, walked component by component: where each write
// lands, or why it is refused.
TEST(WriteWalk, LinksOnTheWayAreFollowedByTheirOwnersRule) {
  test::TempDir d{"velmora-walk"};
  const fs::path base = d.path();
  fs::create_directories(base / "real" / "deep");
  fs::create_symlink(base / "real", base / "abs");  // absolute text
  fs::create_symlink("real/deep", base / "rel");    // relative text
  fs::create_symlink("abs", base / "chain");        // a link to a link
  fs::create_symlink("loop", base / "loop");
  fs::create_symlink("..", base / "real" / "deep" / "up");
  struct Case {
    std::string path;  // under base
    std::string lands;  // where the file appears (under base), or "" when refused
    std::string error;  // the refusal, with {} for base
  };
  const Case cases[] = {
      {"abs/a.txt", "real/a.txt", ""},
      {"rel/b.txt", "real/deep/b.txt", ""},
      {"chain/deep/c.txt", "real/deep/c.txt", ""},
      {"rel/up/deep/../d.txt", "real/d.txt", ""},  // ".." after a link is the folder it reached
      {"./real//./e.txt", "real/e.txt", ""},
      {"loop/x.txt", "", "Too many levels of symbolic links (os error 40)"},
      {"real/missing/x.txt", "", "No such file or directory (os error 2)"},
      {"real/", "", "'{}/real/' is not a file"},
      {"abs", "", "'{}/abs' is not a file"},
  };
  for (const Case& c : cases) {
    const std::string path = (base / c.path).string();
    auto r = replace_file_contents(path, "x");
    if (c.lands.empty()) {
      ASSERT_FALSE(r.ok()) << c.path;
      std::string want = c.error;
      if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, base.string());
      EXPECT_EQ(r.error(), want) << c.path;
    } else {
      ASSERT_TRUE(r.ok()) << c.path << ": " << r.error();
      EXPECT_EQ(text_of(base / c.lands), "x") << c.path;
    }
  }
  EXPECT_TRUE(fs::is_symlink(base / "abs"));
  // A relative path walks from the working directory.
  const fs::path here = fs::current_path();
  fs::current_path(base);
  EXPECT_TRUE(replace_file_contents("rel/f.txt", "rel").ok());
  fs::current_path(here);
  EXPECT_EQ(text_of(base / "real" / "deep" / "f.txt"), "rel");
}

TEST(WriteWalk, ALinkOfAnotherUserAnywhereOnThePathIsRefusedNamingIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user (lchown)";
  test::TempDir d{"velmora-walk"};
  const fs::path base = d.path();
  fs::create_directories(base / "private");
  fs::create_symlink(base / "private", base / "theirs");
  ASSERT_EQ(::lchown((base / "theirs").c_str(), 54321, 54321), 0);
  fs::create_symlink(base / "theirs", base / "mine");  // own link whose text passes theirs
  const std::string theirs = "'" + (base / "theirs").string() + "' is a link owned by another user";
  for (const char* p : {"theirs/x.txt", "mine/x.txt", "theirs"}) {
    auto r = replace_file_contents((base / p).string(), "x");
    ASSERT_FALSE(r.ok()) << p;
    EXPECT_EQ(r.error(), theirs) << p;
    EXPECT_EQ(check_write_target((base / p).string()).error(), theirs) << p;
    auto direct = open_write_target((base / p).string(), O_CREAT | O_TRUNC);
    ASSERT_FALSE(direct.ok()) << p;
    EXPECT_EQ(direct.error(), theirs) << p;
  }
  auto folder = walk_write_folder((base / "theirs" / "made").string(), true);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), theirs);
  EXPECT_EQ(entries(base / "private"), 0u);
}

}  // namespace
}  // namespace velmora
