/*
 * Checks the log export from the bottom up: splitting a line, reading a file into rows, naming
 * sheets, then writing whole workbooks. The finished workbooks are read back by a python3 script,
 * which shares no code with the writer, and compared as plain sheets of text. The fixture gives
 * its tests a temporary directory for logs and output and captures what the export prints. Failure
 * cases also check that no output file is left behind.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bin/velmora_cli/log_export.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmora::cli {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Reads a workbook's sheets (in order) and their cells as text, through
// python3's zipfile and XML reader, and prints them as JSON.
constexpr const char* kReader = R"PY(
import json, sys, zipfile
import xml.etree.ElementTree as ET
M = '{http://schemas.openxmlformats.org/spreadsheetml/2006/main}'
R = '{http://schemas.openxmlformats.org/officeDocument/2006/relationships}'
z = zipfile.ZipFile(sys.argv[1])
wb = ET.fromstring(z.read('xl/workbook.xml'))
rels = ET.fromstring(z.read('xl/_rels/workbook.xml.rels'))
targets = {r.get('Id'): r.get('Target') for r in rels}
shared = []
if 'xl/sharedStrings.xml' in z.namelist():
    for si in ET.fromstring(z.read('xl/sharedStrings.xml')).findall(M + 'si'):
        shared.append(''.join(t.text or '' for t in si.iter(M + 't')))
out = []
for sh in wb.find(M + 'sheets'):
    target = targets[sh.get(R + 'id')]
    path = target[1:] if target.startswith('/') else 'xl/' + target
    rows = []
    for row in ET.fromstring(z.read(path)).iter(M + 'row'):
        r = int(row.get('r'))
        while len(rows) < r:
            rows.append(['', ''])
        for c in row.findall(M + 'c'):
            col = ord(c.get('r')[0]) - ord('A')
            v = c.find(M + 'v')
            if c.get('t') == 's':
                val = shared[int(v.text)]
            elif c.get('t') == 'inlineStr':
                val = ''.join(x.text or '' for x in c.iter(M + 't'))
            else:
                val = v.text if v is not None else ''
            while len(rows[r - 1]) <= col:
                rows[r - 1].append('')
            rows[r - 1][col] = val
    out.append({'name': sh.get('name'), 'rows': rows})
print(json.dumps(out))
)PY";

// The defaulted comparison lets a test compare a whole workbook with one EXPECT_EQ.
struct Sheet {
  std::string name;
  std::vector<std::vector<std::string>> rows;
  bool operator==(const Sheet&) const = default;
};

// GoogleTest prints a failed comparison through this operator; the quotes make empty cells
// visible.
std::ostream& operator<<(std::ostream& os, const Sheet& s) {
  os << s.name << ":";
  for (const auto& r : s.rows) {
    os << " [";
    for (const auto& c : r) os << "'" << c << "'";
    os << "]";
  }
  return os;
}

// Runs python3 on the workbook with an argument vector, no shell.
std::vector<Sheet> read_workbook(const std::string& path) {
  int pipe_fds[2];
  // A failed pipe or spawn gives an empty list, which then differs from the sheets a test expects.
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end, so the script's JSON arrives in this
  // process.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // The argument vector needs writable char pointers, so the strings are held in locals that
  // outlive the spawn call.
  std::string prog = "python3", flag = "-c", code = kReader, arg = path;
  char* argv[] = {prog.data(), flag.data(), code.data(), arg.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string text;
  char buf[4096];
  // End of file comes only because the parent has closed its own copy of the write end above.
  // Reading before waitpid matters too: a child with more output than the pipe holds would
  // otherwise block while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  if (rc != 0) return {};
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "workbook reader failed on " << path;
  std::vector<Sheet> sheets;
  for (const auto& s : json::parse(text)) sheets.push_back(Sheet{s["name"], s["rows"]});
  return sheets;
}

using Rows = std::vector<std::vector<std::string>>;
// The first row expected in each sheet, even in one without log rows.
const std::vector<std::string> kHeader = {"Timestamp", "Message"};

class LogExport : public ::testing::Test {
 protected:
  // Writes the bytes as given, creating parent directories first and replacing an earlier file of
  // that name. The stream is a temporary, so the file is flushed and closed before the path is
  // returned.
  std::string put(const std::string& rel, const std::string& text) {
    const std::string path = dir_ + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // Export and capture what it printed.
  Result<void> export_logs(const std::string& log_path, const std::string& out, std::string* printed = nullptr) {
    std::ostringstream os;
    auto r = log_to_xlsx(log_path, out, os);
    // Set on failure as well, so a test can check that a failed export printed nothing.
    if (printed) *printed = os.str();
    return r;
  }

  // Declared before dir_, which is initialised from it; the order of the two must stay.
  test::TempDir tmp_{"velmora-xlsx"};
  std::string dir_ = tmp_.path();
};

// ------------------------------------------------------------ lines

TEST(SplitLogLine, LinesAndTheirRows) {
  struct Case {
    std::string line, timestamp, message;
  };
  // A timestamp needs a bracket at the very start and a closing one, and the first closing bracket
  // ends it: "[a]]b" gives "a" and "]b". Space around both parts goes, including the no-break and
  // ideographic spaces of the last case, while inner runs such as "two  words" stay.
  const Case cases[] = {
      {"[12.5] started", "12.5", "started"},
      {"[ 12.5 ]   two  words", "12.5", "two  words"},
      {"x [1] y", "", "x [1] y"},
      {"[unterminated", "", "[unterminated"},
      {"[]", "", ""},
      {"[a]]b", "a", "]b"},
      {"[1700000000.123] Error: x [y]", "1700000000.123", "Error: x [y]"},
      {"[\xc2\xa0t\xc2\xa0]\xe3\x80\x80m", "t", "m"},
  };
  for (const Case& c : cases) EXPECT_EQ(split_log_line(c.line), (LogRow{c.timestamp, c.message})) << c.line;
}

TEST_F(LogExport, ReadRowsSkipsBlankAndInvalidLines) {
  // Six lines go in and three rows come out. The empty line, the blank line and the line with the
  // byte 0xFF are skipped whole, the carriage return is trimmed, and the last line counts without
  // its line feed.
  const std::string path = put("a.log",
                               "[1.0] one\r\n"
                               "\n"
                               "   \t  \n"
                               "[2.0] bad \xff byte\n"
                               "  plain message  \n"
                               "[3.0] last without line feed");
  auto rows = read_log_rows(path);
  ASSERT_TRUE(rows.ok()) << rows.error();
  EXPECT_EQ(rows.value(),
            (std::vector<LogRow>{{"1.0", "one"}, {"", "plain message"}, {"3.0", "last without line feed"}}));

  auto missing = read_log_rows(dir_ + "/none.log");
  ASSERT_FALSE(missing.ok());
  // The text comes from strerror, but the number is fixed: ENOENT is 2 on Linux.
  EXPECT_EQ(missing.error(), std::string(std::strerror(ENOENT)) + " (os error 2)");
}

TEST_F(LogExport, LongLinesAcrossTheReadBuffer) {
  // The short line after the long one shows that reading goes on at the right byte.
  const std::string long_message(20000, 'm');
  const std::string path = put("long.log", "[1] " + long_message + "\n[2] short\n");
  auto rows = read_log_rows(path);
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows.value(), (std::vector<LogRow>{{"1", long_message}, {"2", "short"}}));
}

TEST(ReadLogRows, ReadErrorRepeatingInPlaceEndsTheFile) {
  // Reading this file fails with the same error at the same place every time.
  auto rows = read_log_rows("/proc/self/mem");
  // The file opens, but its offset 0 is address 0 of the process, which is normally unmapped, so
  // the read gives EIO (5). The result has to be that error and not an empty list of rows.
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), std::string(std::strerror(EIO)) + " (os error 5)");
}

// ------------------------------------------------------------ sheet names

TEST(CleanSheetName, NamesAndClashes) {
  // 26 letters, 10 digits and 4 capitals make 40 characters, 9 over the limit of 31 for a sheet
  // name.
  const std::string forty = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
  struct Step {
    std::string base;
    std::string want;
  };
  // The steps share one list of given names, so their order matters. "App.log" becomes "App.log_2"
  // because "app.log" is taken; later "app.log_2" clashes with that, ignoring case, and becomes
  // "app.log_2_2". A suffix counts towards the 31 characters, so the long name is cut to 29 before
  // "_2" is added.
  const Step steps[] = {
      {"my log [1].txt", "mylog1.txt"},
      {"\xc3\xa9\xc3\xa9", "Log2"},  // nothing ASCII is left: named by position
      {"a*b/c:d?e\\f", "abcdef"},
      {"''quoted name''", "quotedname"},
      {"'", "Log5"},
      {"tab\tand\x01"
       "ctl",
       "tabandctl"},
      {forty, forty.substr(0, 31)},
      {forty + "x", forty.substr(0, 29) + "_2"},
      {forty + "y", forty.substr(0, 29) + "_3"},
      {"app.log", "app.log"},
      {"App.log", "App.log_2"},  // names that differ only in case clash
      {"APP.LOG", "APP.LOG_3"},
      {"app.log_2", "app.log_2_2"},
      {"Log2", "Log2_2"},
  };
  std::vector<std::string> given;
  std::size_t n = 0;
  // The position starts at 1, so the second step, with nothing left of its name, gives "Log2".
  // That in turn makes the last step's literal "Log2" a clash.
  for (const Step& s : steps) EXPECT_EQ(clean_sheet_name(s.base, ++n, given), s.want) << s.base;
  // clean_sheet_name adds the name it returns to the list itself, one per call.
  EXPECT_EQ(given.size(), n);
}

TEST(CleanSheetName, LongSuffixesStayWithinTheLimit) {
  std::vector<std::string> given;
  // Exactly at the limit, so the first call has no need to shorten it.
  const std::string base(31, 'z');
  for (int i = 1; i <= 12; ++i) {
    std::string name = clean_sheet_name(base, static_cast<std::size_t>(i), given);
    EXPECT_LE(name.size(), 31u);
    // From the tenth call on the suffix has three characters, as in "_10", which leaves 31 - 3 =
    // 28 for the base.
    if (i >= 10) {
      EXPECT_EQ(name, std::string(28, 'z') + "_" + std::to_string(i));
    }
  }
}

// ------------------------------------------------------------ workbooks

TEST_F(LogExport, DirectoryOfLogsInNameOrder) {
  // Written before a.log although its sheet must come second, so creation order cannot pass for
  // name order.
  put("logs/b.log", "[2.000] second file\n");
  // "[]" gives a row of two empty texts; the writer stores no cell for an
  // empty text, so the row shows as the gap before the next one.
  put("logs/a.log", "[1.000] engine started\nno timestamp here\n[]\n[1.5] after\n");
  // A directory among the logs is passed over, not searched.
  put("logs/c/nested.log", "[9] never read\n");
  put("elsewhere/target.txt", "[3] through a link\n");
  // A link to a file is followed for its content, but the sheet takes the link's name, "d.log",
  // and not the target's.
  fs::create_symlink(dir_ + "/elsewhere/target.txt", dir_ + "/logs/d.log");
  fs::create_symlink(dir_ + "/elsewhere/missing.txt", dir_ + "/logs/e.log");  // dangling: not a file
  const std::string out = dir_ + "/out.xlsx";
  std::string printed;
  auto r = export_logs(dir_ + "/logs", out, &printed);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(printed, "Wrote " + out + "\n");
  // The reader pads a missing row to two empty cells, which is how the "[]" line appears here as a
  // pair of empty texts.
  const std::vector<Sheet> want = {
      {"a.log", {kHeader, {"1.000", "engine started"}, {"", "no timestamp here"}, {"", ""}, {"1.5", "after"}}},
      {"b.log", {kHeader, {"2.000", "second file"}}},
      {"d.log", {kHeader, {"3", "through a link"}}},
  };
  EXPECT_EQ(read_workbook(out), want);
}

TEST_F(LogExport, SheetNamingInAWorkbook) {
  put("logs/my log [1].txt", "x\n");
  put("logs/ab.log", "y\n");
  // Without its space this is "ab.log" too. It sorts before the real "ab.log", since a space is
  // less than "b", so it takes the plain name and the other gets "_2".
  put("logs/a b.log", "z\n");
  put("logs/App.log", "upper\n");
  put("logs/app.log", "lower\n");
  // An empty file still gets a sheet. Nothing of its name survives the cleaning, so it is named
  // after its place, the sixth.
  put("logs/\xc3\xa9\xc3\xa8", "");
  const std::string out = dir_ + "/names.xlsx";
  // The trailing slash on the directory must make no difference.
  ASSERT_TRUE(export_logs(dir_ + "/logs/", out).ok());
  // Byte order: "App.log" < "a b.log" < "ab.log" < "app.log" < "my log [1].txt" < "éè".
  std::vector<std::string> names;
  for (const Sheet& s : read_workbook(out)) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"App.log", "ab.log", "ab.log_2", "app.log_2", "mylog1.txt", "Log6"}));
}

TEST_F(LogExport, SingleFileKeepsItsName) {
  const std::string path = put("engine_error.log", "[5.5] Error: broken\n\n");
  const std::string out = dir_ + "/one.xlsx";
  ASSERT_TRUE(export_logs(path, out).ok());
  EXPECT_EQ(read_workbook(out), (std::vector<Sheet>{{"engine_error.log", {kHeader, {"5.5", "Error: broken"}}}}));

  // A file with no usable line gives the header row only.
  const std::string empty = put("blank.log", "\n \n\xff\xfe\n");
  // Written over the workbook of the first half, so this also shows that an existing output file
  // is replaced.
  ASSERT_TRUE(export_logs(empty, out).ok());
  EXPECT_EQ(read_workbook(out), (std::vector<Sheet>{{"blank.log", {kHeader}}}));
}

TEST_F(LogExport, ErrorsAndNothingWritten) {
  fs::create_directories(dir_ + "/empty");
  fs::create_directories(dir_ + "/only_dirs/sub");
  // Has to exist for the case that uses x.log as if it were a directory; that path must also be
  // reported as not found.
  const std::string log = put("x.log", "[1] a\n");
  const std::string out = dir_ + "/never.xlsx";
  struct Case {
    std::string log_path;
    std::string error;
  };
  const Case cases[] = {
      {dir_ + "/missing", "Log path '" + dir_ + "/missing' not found"},
      {dir_ + "/x.log/inside", "Log path '" + dir_ + "/x.log/inside' not found"},
      {dir_ + "/empty", "No files found in directory '" + dir_ + "/empty'"},
      {dir_ + "/only_dirs", "No files found in directory '" + dir_ + "/only_dirs'"},
  };
  for (const Case& c : cases) {
    std::string printed;
    auto r = export_logs(c.log_path, out, &printed);
    ASSERT_FALSE(r.ok()) << c.log_path;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(printed, "");
    // The log path is refused before an output file appears.
    EXPECT_FALSE(fs::exists(out));
  }
  (void)log;
}

TEST_F(LogExport, WriterLimitsAndSaveErrorsWithoutStderrNoise) {
  const std::string out = dir_ + "/limits.xlsx";
  struct Case {
    std::string content;
    bool ok;
    std::string error;
  };
  const std::string max_ascii(32767, 'a');
  std::string max_wide;
  // One character is two bytes in UTF-8, so this text has 65,534 bytes and must still fit in a
  // cell.
  for (int i = 0; i < 32767; ++i) max_wide += "\xc3\xa9";  // characters, not bytes, count
  // The limit holds for both columns: the added "b" brings the message to 32,768 characters and
  // the "x" does the same to the timestamp.
  const Case cases[] = {
      {"[t] " + max_ascii + "\n", true, ""},
      {"[t] " + max_wide + "\n", true, ""},
      {"[t] " + max_ascii + "b\n", false, "String exceeds Excel's limit of 32,767 characters."},
      {"[" + max_ascii + "x] m\n", false, "String exceeds Excel's limit of 32,767 characters."},
  };
  for (const Case& c : cases) {
    const std::string path = put("limit.log", c.content);
    // Removes the previous case's workbook, so that the check for a missing file speaks of this
    // run.
    fs::remove(out);
    auto r = export_logs(path, out);
    EXPECT_EQ(r.ok(), c.ok) << c.content.size();
    if (!c.ok) {
      EXPECT_EQ(r.error(), c.error);
      EXPECT_FALSE(fs::exists(out));
    }
  }

  // The workbook cannot be created: the writer's error with the system's
  // message, and nothing of the writer's own on standard error.
  const std::string path = put("fine.log", "[1] ok\n");
  const std::string captured = dir_ + "/stderr.txt";
  // Swaps descriptor 2 itself, because output written by a C library would not pass through a
  // redirected C++ stream.
  int saved = ::dup(2);
  int cap = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(cap, 2);
  auto r = export_logs(path, dir_ + "/no/such/dir/out.xlsx");
  ::dup2(saved, 2);
  ::close(saved);
  ::close(cap);
  // Checked after descriptor 2 is restored, as a failing ASSERT returns at once and would
  // otherwise leave the rest of the test program writing to the file.
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(r.error().rfind("Error creating output xlsx file", 0), 0u) << r.error();
  EXPECT_NE(r.error().find(std::strerror(ENOENT)), std::string::npos) << r.error();
  EXPECT_EQ(fs::file_size(captured), 0u);
}

TEST_F(LogExport, RowLimit) {
  // 1,048,575 lines fill the sheet exactly (with the header); one more fails.
  std::string lines;
  // Two bytes per line, with room for one line more than the loop adds.
  lines.reserve(1048576 * 2);
  for (int i = 0; i < 1048575; ++i) lines += "x\n";
  const std::string fits = put("fits.log", lines);
  const std::string out = dir_ + "/rows.xlsx";
  ASSERT_TRUE(export_logs(fits, out).ok());
  // With the header this makes 1,048,577 rows, one over the limit.
  const std::string over = put("over.log", lines + "y\n");
  auto r = export_logs(over, dir_ + "/over.xlsx");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).");
  EXPECT_FALSE(fs::exists(dir_ + "/over.xlsx"));
}

TEST_F(LogExport, WorkbookModeFollowsTheUmask) {
  const std::string path = put("m.log", "[1] a\n");
  const std::string out = dir_ + "/mode.xlsx";
  // A new file's usual 0666 without the bits of 027 gives 0640. The mask belongs to the whole
  // process, so it is put back before an ASSERT can leave the test.
  const mode_t old = ::umask(027);
  auto r = export_logs(path, out);
  ::umask(old);
  ASSERT_TRUE(r.ok());
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

}  // namespace
}  // namespace velmora::cli
