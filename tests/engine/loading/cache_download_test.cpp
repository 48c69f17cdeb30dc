// The download cache directory: where it lies, when the shared fallback is
// refused, listing and clean-up rules, and downloads that only take their
// final name when complete.
#include <sys/stat.h>

#include <chrono>

#include <gtest/gtest.h>

#include "engine/loading/download_cache.hpp"
#include "engine/loading/load_test_support.hpp"

namespace velmora {
namespace {

using loadtest::TempDir;
using test::ScopedEnv;
namespace fs = std::filesystem;

TEST(HttpCacheDir, EnvironmentAndFallbackTable) {
  TempDir t;
  // A regular file at the configured path cannot serve as a directory, so that case must fall
  // through to the directory under TMPDIR.
  loadtest::write_bytes(t / "plainfile", {1});
  struct Case {
    const char* name;
    std::optional<std::string> cache_env;
    std::optional<std::string> tmpdir;
    std::string expected;
  };
  const Case cases[] = {
      {"existing directory", t.path().string(), t / "tmp", t.path().string()},
      {"missing directory is created", t / "new/deeper", t / "tmp", t / "new/deeper"},
      {"regular file is ignored", t / "plainfile", t.path().string(), t / "velmora_http_cache"},
      {"empty value is the empty path", std::string(), t.path().string(), ""},
      {"TMPDIR with a trailing slash", std::nullopt, t.path().string() + "/", t / "velmora_http_cache"},
      {"empty TMPDIR is relative", std::nullopt, std::string(), "velmora_http_cache"},
      {"no TMPDIR is /tmp", std::nullopt, std::nullopt, "/tmp/velmora_http_cache"},
  };
  for (const auto& c : cases) {
    // Both variables are set for every case and last one iteration, so a setting in the caller's
    // own environment cannot decide the result.
    ScopedEnv a{{"VELMORA_HTTP_CACHE", c.cache_env}};
    ScopedEnv b{{"TMPDIR", c.tmpdir}};
    EXPECT_EQ(http_cache_dir(), c.expected) << c.name;
  }
  // Neither `new` nor `deeper` existed beforehand, so http_cache_dir() itself must have made both
  // levels.
  EXPECT_TRUE(fs::is_directory(t / "new/deeper"));
  std::error_code ec;
  // The error_code overload reports a failed removal through ec instead of throwing, so clean-up
  // cannot fail the test.
  fs::remove("velmora_http_cache", ec);  // made by the relative case in the working directory
}

TEST(HttpCacheDir, SharedFallbackIsPrivateAndMustBeOurs) {
  TempDir t;
  ScopedEnv a{{"VELMORA_HTTP_CACHE", std::nullopt}};
  ScopedEnv b{{"TMPDIR", t.path().string()}};
  auto d = usable_http_cache_dir();
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(*d, t / "velmora_http_cache");
  struct stat st {};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries. What remains must be 0700, which
  // gives group and others no access.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A link planted in its place (to a directory elsewhere) is refused.
  TempDir t2;
  fs::create_directories(t2 / "elsewhere");
  fs::create_directory_symlink(t2 / "elsewhere", t2 / "velmora_http_cache");
  // This overrides b for the rest of the test. Locals are destroyed in reverse order, so c ends
  // before b.
  ScopedEnv c{{"TMPDIR", t2.path().string()}};
  auto refused = usable_http_cache_dir();
  ASSERT_FALSE(refused);
  // Only part of the text is compared, which leaves the rest of the message free to change.
  EXPECT_NE(refused.error().find("is not a directory owned by this user"), std::string::npos);
  // Listing and clean-up then touch nothing.
  loadtest::write_bytes(t2 / "elsewhere/victim", std::vector<std::uint8_t>(2 << 20, 1));
  EXPECT_TRUE(scan_cache_dir().empty());
  // The file behind the link is 2 MB and the limit 1 MB, so a clean-up that followed the link
  // would have something to delete. The reply and the surviving file together show that it did
  // not.
  EXPECT_EQ(cmd_cache_cleanup(1.0f), "HTTP cache is empty; nothing to clean");
  EXPECT_TRUE(fs::exists(t2 / "elsewhere/victim"));
}

TEST(CacheCleanup, LimitFromTheCommandTheEnvironmentOrTheDefault) {
  TempDir t;
  for (int i = 0; i < 3; ++i) {
    const std::string p = t / ("f" + std::to_string(i));
    // Each file is 1 << 20 bytes, and three of them are reported as 3.00 MB, so a megabyte here is
    // 1048576 bytes.
    loadtest::write_bytes(p, std::vector<std::uint8_t>(1 << 20, 1));
    // f0 is three hours old, f1 two and f2 one. Clean-up removes the oldest first, so these times
    // decide which files the last call deletes.
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(3 - i));
  }
  struct Case {
    const char* name;
    std::optional<float> cmd;
    std::optional<std::string> env;
    std::string reply;
  };
  // Each case sees the three files; nothing is deleted above 3 MB.
  const Case cases[] = {
      {"default", std::nullopt, std::nullopt, "OK: cache cleanup removed 0 files; total 3.00 MB (limit 1024.00 MB)"},
      {"environment", std::nullopt, "5.5", "OK: cache cleanup removed 0 files; total 3.00 MB (limit 5.50 MB)"},
      {"environment with a blank", std::nullopt, " 2",
       "OK: cache cleanup removed 0 files; total 3.00 MB (limit 1024.00 MB)"},
      {"environment not a number", std::nullopt, "lots",
       "OK: cache cleanup removed 0 files; total 3.00 MB (limit 1024.00 MB)"},
      {"command wins", 4.0f, "1", "OK: cache cleanup removed 0 files; total 3.00 MB (limit 4.00 MB)"},
      {"infinite deletes nothing", std::numeric_limits<float>::infinity(), std::nullopt,
       "OK: cache cleanup removed 0 files; total 3.00 MB (limit inf MB)"},
  };
  for (const auto& c : cases) {
    ScopedEnv e{{"VELMORA_HTTP_CACHE_LIMIT_MB", c.env}};
    // The limits are chosen so that a wrong source shows up. Reading " 2" as 2 would delete one
    // file, and letting the environment's "1" beat the command's 4.0 would delete two.
    EXPECT_EQ(cmd_cache_cleanup_at(t.path().string(), c.cmd), c.reply) << c.name;
  }
  // NaN counts as 1 MB: the two oldest files go.
  EXPECT_EQ(cmd_cache_cleanup_at(t.path().string(), std::numeric_limits<float>::quiet_NaN()),
            "OK: cache cleanup removed 2 files; total 1.00 MB (limit 1.00 MB)");
  EXPECT_TRUE(fs::exists(t / "f2"));
  EXPECT_FALSE(fs::exists(t / "f0"));
}

TEST(PartialDownload, OnlyACommittedDownloadTakesItsName) {
  TempDir t;
  {
    // The inner scope ends this object's life without a commit, and the directory must then be
    // empty again, temporary file included.
    auto p = PartialDownload::create(t.path().string(), "final.bin");
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(::write(p->fd(), "abc", 3), 3);
    EXPECT_TRUE(fs::exists(p->temp_path()));
    EXPECT_FALSE(fs::exists(t / "final.bin"));
  }  // dropped uncommitted
  EXPECT_TRUE(fs::is_empty(t.path()));
  auto p = PartialDownload::create(t.path().string(), "final.bin");
  ASSERT_TRUE(p);
  ASSERT_EQ(::write(p->fd(), "abc", 3), 3);
  auto done = p->commit();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(*done, t / "final.bin");
  EXPECT_EQ(fs::file_size(t / "final.bin"), 3u);
  std::size_t n = 0;
  // p is still alive here, so a count of one shows that commit left no temporary file beside the
  // final one.
  for (auto& e : fs::directory_iterator(t.path())) n += e.is_regular_file();
  EXPECT_EQ(n, 1u);
}

TEST(PartialDownload, MissingDirectoryFailsWithTheSystemText) {
  auto p = PartialDownload::create("/nonexistent-velmora-dir", "x");
  ASSERT_FALSE(p);
  // The text is the system's message for ENOENT followed by its number, 2 on Linux.
  EXPECT_EQ(p.error(), "No such file or directory (os error 2)");
}

// A cache folder reached through another user's link is refused before
// anything is created behind it; the engine's own link is followed and the
// download lands, and is renamed, in the folder it reached.
TEST(PartialDownload, TheCacheFolderIsWalkedByTheWriteRules) {
  TempDir t;
  fs::create_directory(t / "real");
  fs::create_symlink(t / "real", t / "own");
  auto p = PartialDownload::create((t / "own").string(), "f.bin");
  ASSERT_TRUE(p) << p.error();
  ASSERT_EQ(::write(p->fd(), "abc", 3), 3);
  auto done = p->commit();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fs::file_size(t / "real" / "f.bin"), 3u);
  // This also empties `real`, which the last check of the test relies on to show that the refused
  // download created nothing there.
  p->remove_committed();
  EXPECT_FALSE(fs::exists(t / "real" / "f.bin"));
  // The skip leaves the test at this point, so the checks above have already run for an ordinary
  // user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link to another user (lchown)";
  fs::create_symlink(t / "real", t / "theirs");
  // lchown changes the owner of the link itself, where chown would follow it and change `real`.
  // The id only has to differ from root's.
  ASSERT_EQ(::lchown((t / "theirs").c_str(), 54321, 54321), 0);
  auto refused = PartialDownload::create((t / "theirs").string(), "g.bin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "'" + (t / "theirs").string() + "' is a link owned by another user");
  EXPECT_TRUE(fs::is_empty(t / "real"));
}

}  // namespace
}  // namespace velmora
