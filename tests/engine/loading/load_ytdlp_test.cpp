// Web-video downloads through a fake yt-dlp program: success and reuse,
// failures, retries, time-outs, the argument vector, and the rule for
// request overrides.
#include <chrono>

#include <gtest/gtest.h>

#include "engine/loading/download_cache.hpp"
#include "engine/loading/load_test_support.hpp"
#include "engine/loading/ytdlp.hpp"

namespace velmora {
namespace {

using loadtest::TempDir;
using loadtest::write_script;
using test::ScopedEnv;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Checks web-video downloads at two levels: the address test, file lookup, argument order and
// override rule are called directly, and whole downloads run a generated shell script in place of
// yt-dlp. The script records its arguments, works out the output file from them and then runs
// shell text chosen by the test. Afterwards the tests compare the audio or error text, the call
// record, the log messages and the files left in the download directory. The fixture gives each
// test its own directories, so call counts start at zero.
TEST(IsYoutubeUrl, Table) {
  // Scheme and host are compared without regard to case, and the match starts at the first
  // character, so a leading space fails. The slash after the host is what keeps longer hosts that
  // merely begin with youtube.com from matching.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.youtube.com/watch?v=abc", true},
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=abc", true},
      {"http://youtube.com/watch", true},
      {"https://m.youtube.com/x", true},
      {"https://music.youtube.com/watch", true},
      {"https://youtu.be/abc", true},
      {"https://youtube.com", false},  // the host must be followed by '/'
      {"https://youtube.com.evil.example/x", false},
      {"https://notyoutube.com/x", false},
      {" https://youtu.be/abc", false},
      {"ftp://youtu.be/abc", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_youtube_url(text), expected) << text;
}

TEST(FindCachedDownload, ExtensionsInOrderThenTheDirectory) {
  TempDir d;
  const std::string stem = d / "abc_yt";
  EXPECT_EQ(find_cached_download(stem), std::nullopt);
  loadtest::write_bytes(stem + ".mp3", {1});
  loadtest::write_bytes(stem + ".webm", {1});
  // Both files exist, and the answer follows a fixed order of extensions and not the alphabet,
  // which would put .mp3 first.
  EXPECT_EQ(find_cached_download(stem), stem + ".webm");
  TempDir d2;
  const std::string stem2 = d2 / "k_yt";
  loadtest::write_bytes(stem2 + ".flac.part", {1});
  // A .part file is an unfinished download; returning it would hand broken audio to the decoder.
  EXPECT_EQ(find_cached_download(stem2), std::nullopt);  // partial files are skipped
  loadtest::write_bytes(stem2 + ".flac", {1});
  EXPECT_EQ(find_cached_download(stem2), stem2 + ".flac");  // the directory pass
  TempDir d3;
  const std::string stem3 = d3 / "z_yt";
  std::filesystem::create_directories(stem3 + ".weird");
  EXPECT_EQ(find_cached_download(stem3), std::nullopt);  // a directory does not count in the directory pass
  std::filesystem::create_directories(stem3 + ".m4a");
  EXPECT_EQ(find_cached_download(stem3), stem3 + ".m4a");  // but any entry counts in the extension pass
  // A parent step or an empty stem names no download, and must not match whatever else is in a
  // directory.
  EXPECT_EQ(find_cached_download(d3 / ".."), std::nullopt);
  EXPECT_EQ(find_cached_download(""), std::nullopt);
}

TEST(YtdlpArgv, OrderAndSections) {
  YtdlpSettings s;
  s.bin = "prog";
  s.format = "fmt";
  s.extra_args = {"--a", "b"};
  // Extra arguments go between the output template and the address.
  EXPECT_EQ(ytdlp_download_argv(s, "T.%(ext)s", "https://youtu.be/x"),
            (Strings{"prog", "--no-playlist", "-f", "fmt", "--max-downloads", "1", "-o", "T.%(ext)s", "--a", "b",
                     "https://youtu.be/x"}));
  s.extra_args.clear();
  s.max_seconds = 30;
  auto a = ytdlp_download_argv(s, "T", "U");
  // The section limit follows the address, and 30 seconds becomes *0-30. It appears only when a
  // limit is set.
  EXPECT_EQ(Strings(a.end() - 3, a.end()), (Strings{"U", "--download-sections", "*0-30"}));
}

TEST(YtdlpOverrideRule, Table) {
  YtdlpSettings engine;
  engine.bin = "/usr/bin/yt-dlp";
  struct Case {
    const char* name;
    std::optional<std::string> bin;
    std::optional<Strings> args;
    std::optional<std::string> allow_list;
    std::optional<std::string> allow_args;
    std::string error;  // empty: allowed
  };
  // The allow list is split at colons and its items are compared whole, so /opt/yt does not pass
  // by way of /opt/ytdlp. An argument list counts as an override as soon as it is present, even
  // when empty, and the value 0 does not enable it.
  const Case cases[] = {
      {"no overrides", {}, {}, {}, {}, ""},
      {"the configured program", "/usr/bin/yt-dlp", {}, {}, {}, ""},
      {"another program", "/bin/sh", {}, {}, {}, "ytdlp_bin override not allowed"},
      {"listed program", "/opt/ytdlp", {}, "/x:/opt/ytdlp", {}, ""},
      {"prefix of a listed program", "/opt/yt", {}, "/opt/ytdlp", {}, "ytdlp_bin override not allowed"},
      {"empty list item matches nothing", "", {}, "::", {}, "ytdlp_bin override not allowed"},
      {"arguments not allowed", {}, Strings{"--exec", "x"}, {}, {}, "ytdlp_extra_args override not allowed"},
      {"empty argument list also needs the switch", {}, Strings{}, {}, "0", "ytdlp_extra_args override not allowed"},
      {"arguments allowed", {}, Strings{"-q"}, {}, "1", ""},
  };
  for (const auto& c : cases) {
    // Both overrides last for one pass of the loop, so a row's settings do not carry over to the
    // next.
    ScopedEnv a{{"VELMORA_YTDLP_BIN_ALLOW", c.allow_list}};
    ScopedEnv b{{"VELMORA_YTDLP_ALLOW_REQUEST_ARGS", c.allow_args}};
    YtdlpOverrides o;
    o.bin = c.bin;
    o.extra_args = c.args;
    auto r = check_ytdlp_overrides(engine, o);
    // An empty text means the row must be allowed. In the other branch an unexpected success is
    // compared as an empty string, because a success has no error to read.
    if (c.error.empty())
      EXPECT_TRUE(r) << c.name << ": " << r.error();
    else
      EXPECT_EQ(r ? std::string() : r.error(), c.error) << c.name;
  }
}

// A fake yt-dlp: records each call and its arguments, then acts by `action`
// (shell text run with $out set to the output file for extension "wav").
class FakeYtdlp : public ::testing::Test {
 protected:
  TempDir dir;
  TempDir cache_dir;
  ScopedEnv cache_env{{"VELMORA_HTTP_CACHE", cache_dir.path().string()}};
  const std::string url = "https://www.youtube.com/watch?v=test";
  Strings logs;
  // Collects the messages in order through this, so the function must not be used after the
  // fixture is gone.
  YtdlpLogFn log = [this](std::string_view m) { logs.emplace_back(m); };

  void SetUp() override { loadtest::write_wav(dir / "src.wav", 80, 5); }

  YtdlpSettings settings(const std::string& action, std::uint32_t retries = 0, std::uint64_t timeout_ms = 10000) {
    // The script writes CALL and then one argument per line. Next it takes the argument after -o
    // and puts wav in place of the extension field, so a template ending in KEY_yt.%(ext)s sets
    // $out to a path ending in KEY_yt.wav.
    const std::string body = "echo CALL >> '" + (dir / "calls.log").string() + "'\n" +
                             "for a in \"$@\"; do echo \"$a\" >> '" + (dir / "calls.log").string() + "'; done\n" +
                             "prev=''\nfor a in \"$@\"; do if [ \"$prev\" = '-o' ]; then out=\"$a\"; fi; prev=\"$a\"; "
                             "done\nout=$(printf '%s' \"$out\" | sed 's/%(ext)s/wav/')\n" +
                             action + "\n";
    YtdlpSettings s;
    // The script has one fixed path, so a later call of settings replaces what earlier settings
    // would run.
    s.bin = write_script(dir / "fake-yt-dlp", body);
    s.retries = retries;
    s.timeout_ms = timeout_ms;
    return s;
  }
  int calls() {
    std::ifstream f(dir / "calls.log");
    // A missing record counts as zero calls, which is how a program that was not started shows up.
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line == "CALL";
    return n;
  }
  Strings last_args() {
    std::ifstream f(dir / "calls.log");
    Strings args;
    for (std::string line; std::getline(f, line);) {
      // Each CALL line discards what came before, so the arguments of the last call remain.
      if (line == "CALL")
        args.clear();
      else
        args.push_back(line);
    }
    return args;
  }
  Strings cache_files() {
    Strings out;
    for (auto& e : std::filesystem::directory_iterator(cache_dir.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  bool logged(const std::string& line) { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
};

TEST_F(FakeYtdlp, DownloadsDecodesAndReusesTheFile) {
  auto s = settings("cp '" + (dir / "src.wav").string() + "' \"$out\"\necho progress");
  auto r = download_web_audio(url, s, log);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->samples.size(), 80u);
  EXPECT_EQ(cache_files(), (Strings{download_key(url) + "_yt.wav"}));
  auto args = last_args();
  // The script does not see its own name among its arguments, so this is one fewer than the full
  // argument vector.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(Strings(args.begin(), args.begin() + 5),
            (Strings{"--no-playlist", "-f", s.format, "--max-downloads", "1"}));
  EXPECT_EQ(args[5], "-o");
  EXPECT_NE(args[6].find(download_key(url) + "_yt.%(ext)s"), std::string::npos);
  EXPECT_EQ(args[7], url);  // the address is the last argument
  // Each line of output is reported twice, once with the name of its stream and once without.
  EXPECT_TRUE(logged("yt-dlp stdout: progress"));
  EXPECT_TRUE(logged("yt-dlp: progress"));
  ASSERT_TRUE(download_web_audio(url, s, log));
  EXPECT_EQ(calls(), 1);  // the second load starts no child
}

TEST_F(FakeYtdlp, LengthLimitAlwaysRunsAndPassesTheSection) {
  auto s = settings("cp '" + (dir / "src.wav").string() + "' \"$out\"");
  s.max_seconds = 30;
  ASSERT_TRUE(download_web_audio(url, s, log));
  ASSERT_TRUE(download_web_audio(url, s, log));
  // With a length limit the second load runs the program again, whereas the test above made do
  // with one call for two loads.
  EXPECT_EQ(calls(), 2);
  auto args = last_args();
  EXPECT_EQ(Strings(args.end() - 3, args.end()), (Strings{url, "--download-sections", "*0-30"}));
}

TEST_F(FakeYtdlp, FailingProgramIsRetriedWithGrowingPauses) {
  auto s = settings("echo 'ERROR: unavailable' >&2\nexit 1", 2);
  const auto t0 = Clock::now();
  auto r = download_web_audio(url, s, log);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "yt-dlp failed (status exit status: 1): ERROR: unavailable");
  // retries counts the attempts after the first, so 2 allows three calls.
  EXPECT_EQ(calls(), 3);
  // The pauses are at least 250 and 500 ms, which makes 750. The time the attempts themselves take
  // comes on top.
  EXPECT_GE(took, std::chrono::milliseconds(750));
  EXPECT_TRUE(logged("yt-dlp retry 1 for " + url + " (format: " + s.format + ")"));
  EXPECT_TRUE(logged("yt-dlp retry 2 for " + url + " (format: " + s.format + ")"));
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "yt-dlp stderr: ERROR: unavailable"), 3);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "yt-dlp: ERROR: unavailable"), 3);
}

TEST_F(FakeYtdlp, FailureTextsTable) {
  struct Case {
    const char* name;
    std::string action;
    std::string error;
  };
  // Error text puts stderr before stdout with a bar between them, and leaves out the bar when one
  // is empty. A killed program is reported by its signal, with nothing after the colon if it
  // printed nothing. Exit status 0 is not enough either: a file must exist.
  const Case cases[] = {
      {"both streams joined", "echo out-text\necho err-text >&2\nexit 2",
       "yt-dlp failed (status exit status: 2): err-text | out-text"},
      {"stdout only", "echo only-out\nexit 3", "yt-dlp failed (status exit status: 3): only-out"},
      {"killed by a signal", "kill -9 $$", "yt-dlp failed (status signal: 9 (SIGKILL)): "},
      {"success without a file", "exit 0", "yt-dlp completed but no output file was found"},
  };
  for (const auto& c : cases) {
    logs.clear();
    // The case name is added to the address, so each row gets a download key of its own and cannot
    // pick up a file from another row.
    auto r = download_web_audio(url + c.name, settings(c.action), log);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(FakeYtdlp, MissingProgram) {
  YtdlpSettings s;
  s.bin = dir / "no-such-yt-dlp";
  auto r = download_web_audio(url, s, log);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "Failed to run yt-dlp (set VELMORA_YTDLP_BIN to override): No such file or directory (os error 2)");
  // A program that cannot be started is reported at once, so no message may mention a retry.
  for (auto& l : logs) EXPECT_EQ(l.find("retry"), std::string::npos) << l;
}

TEST_F(FakeYtdlp, HangingProgramIsKilledAtTheAttemptDeadline) {
  auto s = settings("echo started >&2\nsleep 60", 1, 400);
  const auto t0 = Clock::now();
  auto r = download_web_audio(url, s, log);
  const auto took = Clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "yt-dlp timed out after 400ms");
  EXPECT_EQ(calls(), 2);
  // Two attempts of 400 ms and a pause of 250 ms make 1050.
  EXPECT_GE(took, std::chrono::milliseconds(1050));  // two attempts and one pause
  // Waiting for even one sleep to finish would take 60 seconds, so this bound shows that the
  // attempts were cut short.
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(FakeYtdlp, FailedDownloadLeavesNothingBehind) {
  // Leaves both a file under the final name and a partial one before failing. If the first stayed,
  // the next load would take it for a complete download.
  auto s = settings("printf 'RIFF' > \"$out\"\nprintf x > \"$out.part\"\nexit 1");
  ASSERT_FALSE(download_web_audio(url, s, log));
  EXPECT_TRUE(cache_files().empty());
}

TEST_F(FakeYtdlp, UndecodableDownloadFailsAtOnceAndStays) {
  auto s = settings("printf 'not audio at all' > \"$out\"", 3);
  auto r = download_web_audio(url, s, log);
  ASSERT_FALSE(r);
  // The program reported success, so the decoding error ends the load although 3 retries were
  // allowed.
  EXPECT_EQ(calls(), 1);  // no retry
  auto again = download_web_audio(url, s, log);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), r.error());
  // The file was kept, so the second load finds it and fails in the same way without a call. A
  // plain HTTP download that cannot be decoded is removed instead.
  EXPECT_EQ(calls(), 1);
}

TEST_F(FakeYtdlp, AbandonedLoadStartsNoFurtherAttempt) {
  // With a million retries the loop would not end in reasonable time by itself, so the flag has to
  // stop it.
  auto s = settings("exit 1", 1000000);
  std::atomic<bool> abandoned{false};
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    abandoned = true;
  });
  const auto t0 = Clock::now();
  auto r = download_web_audio(url, s, {}, &abandoned);
  // The thread writes to a local flag by reference and must end before the test returns.
  t.join();
  EXPECT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(3));
  // The growing pauses allow few attempts before the flag is set at 600 ms: with pauses of 250 and
  // 500 ms the third would not start until 750. The bound leaves some room for timing.
  EXPECT_LE(calls(), 4);
}

}  // namespace
}  // namespace velmora
