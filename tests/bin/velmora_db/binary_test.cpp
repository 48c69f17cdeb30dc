// Runs of the real velmora_db program: what reaches standard output and
// standard error, and the exit status.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "db_test_util.hpp"

namespace velmora::db {
namespace {

using testing::ProcessResult;
using testing::run_process;
using testing::TempDir;

// The arguments leave out the program name, since run_process puts the program's path in front as
// argv[0].
ProcessResult run_db(const std::vector<std::string>& args) { return run_process(VELMORA_DB_BIN, args); }

TEST(DbBinary, PrintsOneLineAndExitsZero) {
  TempDir dir;
  // The last line has no '=' and so is no entry; its group is the value printed when no entry
  // matches. "othello" contains "hello", but the soft mark wants a space before it, so the lookup
  // ends at "default".
  const std::string keys = dir.write("keys.txt",
                                     "{big [?red] apple} = {fruit}\n"
                                     "{[?hello] world} = { hello }\n"
                                     "{default}\n");
  const std::string empty = dir.write("empty.txt", "");
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  // Strict mode turns "big red" away although both words occur in the first key. An empty search
  // gives the first entry's value, and an empty file, which offers neither entry nor fallback,
  // gives "misc".
  const std::vector<Case> cases = {
      {{"red", keys}, "fruit\n"},
      {{"say hello", keys}, "hello\n"},
      {{"othello", keys}, "default\n"},
      {{"-s", "big", keys}, "fruit\n"},
      {{"--strict", "big red", keys}, "default\n"},
      {{"", keys}, "fruit\n"},
      {{"anything", empty}, "misc\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_db(c.args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
  }
}

TEST(DbBinary, UnreadableFilesExitOneWithNothingOnStandardOutput) {
  TempDir dir;
  // The invalid byte comes after the line that would match.
  const std::string bad = dir.write("bad.txt", "{red} = {x}\nok line\n\xC3(\n");
  const std::string missing = (dir.path() / "missing.txt").string();
  struct Case {
    std::string path;
    std::string err;
  };
  // On Linux a directory can be opened for reading and fails only at the read, with EISDIR, which
  // is 21. It therefore gets the read message and not the "not found" one.
  const std::vector<Case> cases = {
      {missing, "File '" + missing + "' not found.\n"},
      {dir.path().string(), "Failed to read '" + dir.path().string() + "': Is a directory (os error 21)\n"},
      {bad, "Failed to read '" + bad + "': stream did not contain valid UTF-8\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_db({"red", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.out, "") << c.path;
    EXPECT_EQ(r.err, c.err) << c.path;
  }
}

TEST(DbBinary, UsageErrorsAndHelp) {
  TempDir dir;
  const std::string keys = dir.write("keys.txt", "{a} = {b}\n");
  // Where keys appears it names a readable file, so status 2 can only come from the command line;
  // file errors end with status 1.
  const std::vector<std::vector<std::string>> usage_errors = {
      {}, {"only-one"}, {"a", keys, "surplus"}, {"--nope", "a", keys}, {"-s", "-s", "a", keys}, {"\xFF", keys}};
  for (const auto& args : usage_errors) {
    const auto r = run_db(args);
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(args);
    // With position 0, rfind can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.err.rfind("Error: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("Usage: velmora_db [OPTIONS] <SEARCH_STRING> <FILENAME>"), std::string::npos) << r.err;
  }
  const auto help = run_db({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Search for key=value pairs in a file\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("--strict"), std::string::npos) << help.out;
}

// The help's example line, written to a file, gives what the help says.
TEST(DbBinary, TheHelpsFileFormatExampleHolds) {
  const auto help = run_db({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("File format: UTF-8 text, one entry per line, {KEY} = {VALUE}"), std::string::npos)
      << help.out;
  const std::string intro = "Example: with the line\n  ";
  const auto at = help.out.find(intro);
  ASSERT_NE(at, std::string::npos) << help.out;
  // The search starts behind the intro because the intro itself contains a line feed. The intro is
  // 25 bytes long, so if it stood at 100 the line would start at 125, its line feed would be at
  // 153, and the substr below would take 153 - 100 - 25 = 28 bytes.
  const auto line_end = help.out.find('\n', at + intro.size());
  const std::string line = help.out.substr(at + intro.size(), line_end - at - intro.size());
  EXPECT_EQ(line, "{big [?red] apple} = {fruit}");
  // Searching from line_end requires the sample command to come after the sample line.
  EXPECT_NE(help.out.find("'velmora_db \"a red apple\" keys.txt' prints fruit.\n", line_end), std::string::npos)
      << help.out;
  TempDir dir;
  const std::string keys = dir.write("keys.txt", line + "\n");
  EXPECT_EQ(run_db({"a red apple", keys}).out, "fruit\n");
  // The term wants a space before it, and words match as substrings.
  EXPECT_EQ(run_db({"bored", keys}).out, "misc\n");
  EXPECT_EQ(run_db({"bigger", keys}).out, "fruit\n");
}

TEST(DbBinary, ClosedStandardOutputIsAnError) {
  TempDir dir;
  const std::string keys = dir.write("keys.txt", "{a} = {b}\n");
  // The lookup itself succeeds, as "a" matches the only entry. Only the write to the closed
  // descriptor can fail, and that must show in the status instead of passing as success.
  const auto r = run_process(VELMORA_DB_BIN, {"a", keys}, /*close_stdout=*/true);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: cannot write the result: Bad file descriptor"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace velmora::db
