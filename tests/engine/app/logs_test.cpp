// The debug and error logs: line format, the one writer, the sink object and
// the six switch actions.
#include "engine/app/logs.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>

#include "engine/app/engine.hpp"
#include "support/dispatch_once.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using test::make_engine;

using test::read_file;
using test::read_lines;
using test::TempDir;

// "[1700000000.123] message" -> 1700000000.123 and "message".
std::pair<double, std::string> split_line(const std::string& line) {
  EXPECT_EQ(line.front(), '[') << line;
  auto close = line.find("] ");
  EXPECT_NE(close, std::string::npos) << line;
  return {std::stod(line.substr(1, close - 1)), line.substr(close + 2)};
}

TEST(LogLineFormat, Table) {
  struct Case {
    double secs;
    const char* msg;
    const char* line;
  } cases[] = {
      {1700000000.5, "hello", "[1700000000.500] hello\n"},
      {1700000000.0, "x", "[1700000000.000] x\n"},
      {12.3456, "m", "[12.346] m\n"},
      {12.3454, "m", "[12.345] m\n"},
      {0.0, "", "[0.000] \n"},
      {1.9999, "round up", "[2.000] round up\n"},
      {1766300000.25, "two\nlines", "[1766300000.250] two\nlines\n"},
      {1766300000.125, "  spaced  ", "[1766300000.125]   spaced  \n"},
  };
  for (auto& c : cases) EXPECT_EQ(format_log_line(c.secs, c.msg), c.line) << c.secs;
}

TEST(AppendLogLine, WritesOnlyWhenOnAndPathSet) {
  TempDir dir;
  auto path = (dir / "log.txt").string();
  RwCell<bool> on(false);
  LogPathCell where;

  where.set(path);
  append_log_line(on, where, "while off");
  EXPECT_FALSE(test::file_exists(path));

  on.set(true);
  where.set(std::nullopt);
  append_log_line(on, where, "no path");
  EXPECT_FALSE(test::file_exists(path));

  where.set(path);
  // The same clock the log reads (time() is a coarser clock that can lag it);
  // a millisecond either side covers the rounding to three decimals.
  auto unix_now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  auto before = unix_now() - 0.001;
  append_log_line(on, where, "first");
  append_log_line(on, where, "second");
  auto after = unix_now() + 0.001;
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  auto [t1, m1] = split_line(lines[0]);
  auto [t2, m2] = split_line(lines[1]);
  EXPECT_EQ(m1, "first");
  EXPECT_EQ(m2, "second");
  EXPECT_GE(t1, before);
  EXPECT_LE(t2, after);
  EXPECT_LE(t1, t2);
  // Three decimals exactly.
  auto dot = lines[0].find('.');
  EXPECT_EQ(lines[0].find(']'), dot + 4) << lines[0];
}

TEST(AppendLogLine, AppendsNeverTruncatesAndRecreatesRemovedFile) {
  TempDir dir;
  auto path = dir.write("log.txt", "earlier content\n").string();
  RwCell<bool> on(true);
  LogPathCell where(path);
  append_log_line(on, where, "added");
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier content");
  EXPECT_EQ(split_line(lines[1]).second, "added");

  std::filesystem::remove(path);
  append_log_line(on, where, "again");
  lines = read_lines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(split_line(lines[0]).second, "again");
}

TEST(AppendLogLine, MessageWithLineFeedSpansTwoLines) {
  TempDir dir;
  auto path = (dir / "log.txt").string();
  RwCell<bool> on(true);
  LogPathCell where(path);
  append_log_line(on, where, "top\nbottom");
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(split_line(lines[0]).second, "top");
  EXPECT_EQ(lines[1], "bottom");
}

TEST(AppendLogLine, UnwritablePathsAreSilentlyLost) {
  TempDir dir;
  RwCell<bool> on(true);
  for (std::string p : {(dir / "missing/dir/log.txt").string(), std::string(""), dir.path().string()}) {
    LogPathCell where(p);
    append_log_line(on, where, "lost");
  }
  EXPECT_FALSE(test::file_exists(dir / "missing"));
}

TEST(AppendLogLine, CreatedWithTheLogModeWhateverTheMask) {
  TempDir dir;
  RwCell<bool> on(true);
  struct Case {
    mode_t log_mode;
    mode_t mask;
  } cases[] = {{0600, 0}, {0600, 022}, {0660, 022}, {0660, 077}};
  for (auto& c : cases) {
    set_log_file_mode(c.log_mode);
    auto path = (dir / ("log" + std::to_string(c.log_mode) + "-" + std::to_string(c.mask))).string();
    LogPathCell where(path);
    mode_t old = ::umask(c.mask);
    append_log_line(on, where, "m");
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.log_mode) << "mask " << c.mask;
  }
  set_log_file_mode(0600);
  // An existing log keeps its own bits and is appended to.
  const auto existing = dir / "old.log";
  dir.write("old.log", "first\n");
  ASSERT_EQ(::chmod(existing.c_str(), 0644), 0);
  LogPathCell where(existing.string());
  append_log_line(on, where, "second");
  struct stat st {};
  ASSERT_EQ(::stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(test::read_file(existing).rfind("first\n[", 0), 0u);
}

TEST(AppendLogLine, CredentialsInAddressesAreMasked) {
  TempDir dir;
  auto path = (dir / "log.txt").string();
  RwCell<bool> on(true);
  LogPathCell where(path);
  append_log_line(on, where, "client -> engine: {\"file\":\"https://alice:s3cret@host/a.mp3\"}");
  std::string text = read_file(path);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_NE(text.find("https://***@host/a.mp3"), std::string::npos) << text;
}

TEST(AppendLogLine, ConcurrentWritersNeverMixInsideALine) {
  TempDir dir;
  auto path = (dir / "log.txt").string();
  RwCell<bool> on(true);
  LogPathCell where(path);
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) append_log_line(on, where, std::to_string(t) + ":" + body);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (auto& l : lines) {
    auto msg = split_line(l).second;
    int t = msg[0] - '0';
    ASSERT_EQ(msg, std::to_string(t) + ":" + std::string(3000, static_cast<char>('a' + t)));
  }
}

TEST(DebugLogSink, WritesThroughItsCellsWhileOn) {
  TempDir dir;
  auto engine = make_engine();
  auto path = (dir / "debug.log").string();
  cmd_debug_on(path, engine->log);
  DebugLogSink sink(engine->log.debug_enabled, engine->log.debug_path);
  sink("yt-dlp: line one");
  sink("yt-dlp: line two");
  cmd_debug_off(engine->log);
  sink("after off");
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(split_line(lines[1]).second, "yt-dlp: line one");
  EXPECT_EQ(split_line(lines[2]).second, "yt-dlp: line two");
  EXPECT_EQ(split_line(lines[3]).second, "Debug logging stopped");
  // The sink keeps its cells alive on its own.
  std::weak_ptr<RwCell<bool>> cell = engine->log.debug_enabled;
  engine.reset();
  EXPECT_FALSE(cell.expired());
  sink("still callable");
}

TEST(LogSwitches, DebugOnOffReplacesAndStops) {
  TempDir dir;
  auto engine = make_engine();
  auto first = (dir / "one.log").string(), second = (dir / "two.log").string();

  EXPECT_EQ(cmd_debug_on(first, engine->log), "OK: debug logging enabled, writing to '" + first + "'");
  EXPECT_TRUE(engine->log.debug_enabled->get());
  EXPECT_EQ(engine->log.debug_path->get(), std::optional<std::string>(first));
  debug_log(engine->log, "to first");
  EXPECT_EQ(cmd_debug_on(second, engine->log), "OK: debug logging enabled, writing to '" + second + "'");
  debug_log(engine->log, "to second");
  EXPECT_EQ(cmd_debug_off(engine->log), "OK: debug logging disabled");
  EXPECT_FALSE(engine->log.debug_enabled->get());
  EXPECT_EQ(engine->log.debug_path->get(), std::nullopt);
  debug_log(engine->log, "while off");

  auto one = read_lines(first), two = read_lines(second);
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(split_line(one[0]).second, "Debug logging started, writing to: " + first);
  EXPECT_EQ(split_line(one[1]).second, "to first");
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(split_line(two[0]).second, "Debug logging started, writing to: " + second);
  EXPECT_EQ(split_line(two[1]).second, "to second");
  EXPECT_EQ(split_line(two[2]).second, "Debug logging stopped");

  // Off while off: the same reply, nothing written anywhere.
  EXPECT_EQ(cmd_debug_off(engine->log), "OK: debug logging disabled");
  EXPECT_EQ(read_lines(second).size(), 3u);
}

TEST(LogSwitches, ErrorLogOnOff) {
  TempDir dir;
  auto engine = make_engine();
  auto path = (dir / "err.log").string();
  EXPECT_EQ(cmd_error_log_on(path, engine->log), "OK: error logging enabled, writing to '" + path + "'");
  error_log(engine->log, "Error: something");
  debug_log(engine->log, "not in the error log");
  EXPECT_EQ(cmd_error_log_off(engine->log), "OK: error logging disabled");
  EXPECT_EQ(cmd_error_log_off(engine->log), "OK: error logging disabled");
  auto lines = read_lines(path);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(split_line(lines[0]).second, "Error logging started, writing to: " + path);
  EXPECT_EQ(split_line(lines[1]).second, "Error: something");
  EXPECT_EQ(split_line(lines[2]).second, "Error logging stopped");
  EXPECT_FALSE(engine->log.error_enabled->get());
  EXPECT_EQ(engine->log.error_path->get(), std::nullopt);
}

TEST(LogSwitches, OnWithPathInMissingDirectoryAnswersOkAndCreatesNothing) {
  TempDir dir;
  auto engine = make_engine();
  auto path = (dir / "no/such/dir/err.log").string();
  EXPECT_EQ(cmd_error_log_on(path, engine->log), "OK: error logging enabled, writing to '" + path + "'");
  EXPECT_EQ(cmd_debug_on(path, engine->log), "OK: debug logging enabled, writing to '" + path + "'");
  error_log(engine->log, "lost");
  EXPECT_FALSE(test::file_exists(dir / "no"));
}

TEST(LogSwitches, EmptyPathIsUsedUnchanged) {
  auto engine = make_engine();
  EXPECT_EQ(cmd_debug_on("", engine->log), "OK: debug logging enabled, writing to ''");
  EXPECT_EQ(engine->log.debug_path->get(), std::optional<std::string>(""));
  debug_log(engine->log, "goes nowhere");
  cmd_debug_off(engine->log);
}

TEST(LogSwitches, VwavDebug) {
  auto engine = make_engine();
  EXPECT_FALSE(engine->loading.vwav_debug.get());
  EXPECT_EQ(cmd_vwav_debug_on(engine->loading.vwav_debug), "OK: vwav debug on");
  EXPECT_TRUE(engine->loading.vwav_debug.get());
  EXPECT_EQ(cmd_vwav_debug_on(engine->loading.vwav_debug), "OK: vwav debug on");
  EXPECT_TRUE(engine->loading.vwav_debug.get());
  EXPECT_EQ(cmd_vwav_debug_off(engine->loading.vwav_debug), "OK: vwav debug off");
  EXPECT_FALSE(engine->loading.vwav_debug.get());
}

}  // namespace
}  // namespace velmora
