/*
 * Turns one log file, or each regular file directly inside a directory, into the worksheets of a
 * single .xlsx workbook. log_to_xlsx first gathers all rows in memory as ExportEntry values, and
 * only then does write_workbook load the writer library, fill one sheet per entry and save at the
 * close. Because reading comes wholly before writing, an unreadable log ends the export before a
 * workbook exists. Failures travel back as Result errors, and the library's function pointers sit
 * in g_xlsx, which load_xlsx must fill before any call goes through it.
 */
#include "bin/velmora_cli/log_export.hpp"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "base/text.hpp"
#include "bin/velmora_cli/connection.hpp"
#include "bin/velmora_cli/grammar.hpp"
#include "bin/velmora_cli/value_parsers.hpp"

namespace velmora::cli {

namespace {

std::string system_message(int code) { return ClientError::os(code).message_text(); }

bool name_taken(const std::vector<std::string>& given, std::string_view name) {
  return std::any_of(given.begin(), given.end(), [&](const std::string& g) { return ascii_iequals(g, name); });
}

// The last normal component of a path, or "" when it has none.
std::string last_component(std::string_view path) {
  // Each turn drops trailing slashes, and a final "." sends the search back one component:
  // "/var/log/." becomes "/var/log" and gives "log". A lone "." has no slash before it, so it ends
  // in the empty result, as "/" and ".." do.
  for (;;) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last == "." && slash != std::string_view::npos) {
      path = path.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "." || last == "..") return {};
    return std::string(last);
  }
}

// The workbook writer prints its own diagnostics on standard error; the
// export reports through its result instead, so they are held back while the
// writer runs.
class QuietStderr {
 public:
  QuietStderr() {
    // Text already buffered has to reach the real standard error before descriptor 2 is pointed
    // elsewhere.
    std::fflush(stderr);
    saved_ = ::dup(2);
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Without a saved copy the old standard error could not be put back, so the switch is made
    // only when both descriptors were obtained.
    if (saved_ >= 0 && null_fd >= 0) ::dup2(null_fd, 2);
    if (null_fd >= 0) ::close(null_fd);
  }
  ~QuietStderr() {
    // Flushed while descriptor 2 still leads to /dev/null; otherwise buffered writer output would
    // appear after the restore.
    std::fflush(stderr);
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
  }
  // A copy would restore and close the same saved descriptor a second time.
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

// The workbook writer library is loaded only when an export runs, so that
// every other run of the client starts without it (it pulls in libcrypto,
// minizip and zlib).
#define VELMORA_XLSX_FUNCTIONS(X) \
  X(workbook_new)                 \
  X(workbook_add_worksheet)       \
  X(workbook_close)               \
  X(workbook_validate_sheet_name) \
  X(worksheet_write_string)       \
  X(lxw_strerror)                 \
  X(lxw_workbook_free)

// One pointer per name in the list above, typed from the library's header. decltype does not
// evaluate its operand, so the client needs no link-time reference to the library.
struct XlsxApi {
#define VELMORA_XLSX_POINTER(f) decltype(&::f) f = nullptr;
  VELMORA_XLSX_FUNCTIONS(VELMORA_XLSX_POINTER)
#undef VELMORA_XLSX_POINTER
};

XlsxApi g_xlsx;

// Loads the library once; the error names what could not be loaded.
Result<void> load_xlsx() {
  // A local static runs its initialiser once, even with concurrent callers. The outcome is kept,
  // so after a failure later calls return the same text without a new attempt; the empty string
  // stands for success.
  static const std::string failure = [] {
    void* lib = nullptr;
    for (const char* name : {"libxlsxwriter.so.4", "libxlsxwriter.so"}) {
      // RTLD_NOW makes unresolved symbols fail here rather than in the middle of a write. The
      // handle is not closed, since the pointers in g_xlsx stay in use.
      lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (lib) break;
    }
    // dlerror describes the most recent failure, so the text concerns the second name tried.
    if (!lib) return std::string("workbook writer library not available: ") + ::dlerror();
// Pointer and symbol name come from the same list entry, so they cannot drift apart. The return
// leaves the enclosing lambda at the first missing function.
#define VELMORA_XLSX_RESOLVE(f)                                  \
  g_xlsx.f = reinterpret_cast<decltype(&::f)>(::dlsym(lib, #f)); \
  if (!g_xlsx.f) return std::string("workbook writer library lacks ") + #f;
    VELMORA_XLSX_FUNCTIONS(VELMORA_XLSX_RESOLVE)
#undef VELMORA_XLSX_RESOLVE
    return std::string();
  }();
  if (!failure.empty()) return err(failure);
  return {};
}

const XlsxApi& xlsx() { return g_xlsx; }

std::string writer_error(lxw_error code, std::string_view sheet, int saved_errno) {
  switch (code) {
    case LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE:
      return "Row or column exceeds Excel's allowed limits (1,048,576 x 16,384).";
    case LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED: return "String exceeds Excel's limit of 32,767 characters.";
    case LXW_ERROR_SHEETNAME_ALREADY_USED:
      return "Worksheet name '" + std::string(sheet) + "' has already been used in this workbook.";
    case LXW_ERROR_CREATING_XLSX_FILE:
    case LXW_ERROR_CREATING_TMPFILE:
    case LXW_ERROR_READING_TMPFILE:
    case LXW_ERROR_ZIP_FILE_OPERATION:
    case LXW_ERROR_ZIP_CLOSE:
      // The file-related codes say little alone, so the system's reason is added when the caller
      // captured one; 0 means there is none.
      if (saved_errno != 0) return std::string(xlsx().lxw_strerror(code)) + ": " + system_message(saved_errno);
      return xlsx().lxw_strerror(code);
    default: return xlsx().lxw_strerror(code);
  }
}

struct ExportEntry {
  std::string base;
  std::vector<LogRow> rows;
};

constexpr std::size_t kMaxSheetName = 31;
constexpr std::size_t kMaxCellChars = 32767;
constexpr std::size_t kMaxRows = LXW_ROW_MAX;  // header row included

// Characters of a valid UTF-8 text.
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

Result<void> write_cell(lxw_worksheet* ws, std::size_t row, lxw_col_t col, const std::string& text) {
  // Tested before the cast below, because lxw_row_t is narrower than size_t and a huge index could
  // wrap to a valid row. With the header in row 0, at most kMaxRows - 1 log rows fit on a sheet.
  if (row >= kMaxRows) return err(writer_error(LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE, {}, 0));
  if (utf8_length(text) > kMaxCellChars) return err(writer_error(LXW_ERROR_MAX_STRING_LENGTH_EXCEEDED, {}, 0));
  lxw_error e = xlsx().worksheet_write_string(ws, static_cast<lxw_row_t>(row), col, text.c_str(), nullptr);
  if (e != LXW_NO_ERROR) return err(writer_error(e, {}, 0));
  return {};
}

Result<void> write_workbook(const std::vector<ExportEntry>& entries, const std::string& out) {
  // Must come first: the pointers behind xlsx() are null until this succeeds.
  if (auto loaded = load_xlsx(); !loaded) return loaded;
  // Lives until the function returns, so the error exits restore standard error as well.
  QuietStderr quiet;
  lxw_workbook* wb = xlsx().workbook_new(out.c_str());
  if (!wb) return err(writer_error(LXW_ERROR_MEMORY_MALLOC_FAILED, {}, 0));
  std::vector<std::string> given;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string name = clean_sheet_name(entries[i].base, i + 1, given);
    lxw_error valid = xlsx().workbook_validate_sheet_name(wb, name.c_str());
    if (valid != LXW_NO_ERROR) {
      // Exits before workbook_close have to free the workbook by hand; after the close it must not
      // be touched again.
      xlsx().lxw_workbook_free(wb);
      return err(writer_error(valid, name, 0));
    }
    lxw_worksheet* ws = xlsx().workbook_add_worksheet(wb, name.c_str());
    if (!ws) {
      xlsx().lxw_workbook_free(wb);
      return err(writer_error(LXW_ERROR_PARAMETER_VALIDATION, name, 0));
    }
    // `cell` carries the first error through the checks and the loop condition, so no cell is
    // written after a failure.
    Result<void> cell = write_cell(ws, 0, 0, "Timestamp");
    if (cell) cell = write_cell(ws, 0, 1, "Message");
    for (std::size_t k = 0; cell && k < entries[i].rows.size(); ++k) {
      cell = write_cell(ws, k + 1, 0, entries[i].rows[k].timestamp);
      if (cell) cell = write_cell(ws, k + 1, 1, entries[i].rows[k].message);
    }
    if (!cell) {
      xlsx().lxw_workbook_free(wb);
      return cell;
    }
  }
  // Cleared so that a value left by an earlier call is not reported as the reason for a failed
  // save, and copied right after the close before another call can change it.
  errno = 0;
  lxw_error closed = xlsx().workbook_close(wb);  // saves and frees
  const int saved_errno = errno;
  if (closed != LXW_NO_ERROR) return err(writer_error(closed, {}, saved_errno));
  return {};
}

}  // namespace

LogRow split_log_line(std::string_view line) {
  if (!line.empty() && line.front() == '[') {
    // The first ']' ends the timestamp: "[12:00] started" has it at index 6, so five characters,
    // "12:00", are taken. An opening bracket that is never closed leaves the whole line as the
    // message.
    std::size_t close = line.find(']');
    if (close != std::string_view::npos)
      return LogRow{std::string(trim_white(line.substr(1, close - 1))),
                    std::string(trim_white(line.substr(close + 1)))};
  }
  return LogRow{{}, std::string(line)};
}

Result<std::vector<LogRow>> read_log_rows(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return err(system_message(errno));
  LineReader reader(fd.get());
  std::vector<LogRow> rows;
  std::string raw;
  bool failed_last = false;
  for (;;) {
    // Emptied each turn so that raw.empty() below speaks of this read alone.
    raw.clear();
    const auto how = reader.read_line(raw);
    if (how.status == LineReader::Status::Error) {
      // The line is lost and reading goes on; a second failure with no byte
      // read in between would repeat for ever, so it ends the file's export.
      if (failed_last && raw.empty()) return err(system_message(how.error));
      failed_last = true;
      continue;
    }
    failed_last = false;
    // Bytes delivered together with End are a last line without a newline, which still gives a
    // row.
    if (how.status == LineReader::Status::End && raw.empty()) break;
    if (!raw.empty() && raw.back() == '\n') raw.pop_back();
    // The character count in write_cell relies on valid UTF-8, so other lines are dropped here.
    if (!is_valid_utf8(raw)) continue;
    const std::string_view line = trim_white(raw);
    if (line.empty()) continue;
    rows.push_back(split_log_line(line));
  }
  return rows;
}

Result<std::vector<std::string>> regular_files(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return err(system_message(errno));
  std::vector<std::string> names;
  const std::string prefix = (!dir.empty() && dir.back() == '/') ? dir : dir + "/";
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (!e) break;  // the end, or a listing error: keep what was found
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // An entry whose stat fails, such as a dangling link, is left out without an error.
    if (::stat((prefix + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

std::string clean_sheet_name(std::string_view base, std::size_t n, std::vector<std::string>& given) {
  std::string name;
  for (char c : base) {
    const auto u = static_cast<unsigned char>(c);
    // Drops spaces, control bytes and every non-ASCII byte: "my log.txt" becomes "mylog.txt". It
    // also keeps a zero byte away from strchr, which would match its own terminator.
    if (u < 0x21 || u > 0x7E) continue;
    if (std::strchr("*/:?[\\]", c)) continue;
    name.push_back(c);
  }
  std::size_t start = 0, end = name.size();
  while (start < end && (name[start] == '\'' || name[start] == ' ')) ++start;
  while (end > start && (name[end - 1] == '\'' || name[end - 1] == ' ')) --end;
  name = name.substr(start, end - start);
  if (name.empty()) name = "Log" + std::to_string(n);
  // Only single-byte characters are left, so the cut cannot split one.
  if (name.size() > kMaxSheetName) name.resize(kMaxSheetName);
  if (name_taken(given, name)) {
    for (std::size_t k = 2;; ++k) {
      // g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      const std::string suffix = "_" + std::to_string(k);
#pragma GCC diagnostic pop
      // The name is shortened to make room for the suffix: with "_2" at most 29 characters of it
      // remain. The search ends because `given` is finite.
      std::string candidate = name.substr(0, kMaxSheetName - suffix.size()) + suffix;
      if (!name_taken(given, candidate)) {
        name = std::move(candidate);
        break;
      }
    }
  }
  given.push_back(name);
  return name;
}

Result<void> log_to_xlsx(const std::string& log_path, const std::string& out, std::ostream& printed) {
  struct stat st {};
  if (::stat(log_path.c_str(), &st) != 0) return err("Log path '" + log_path + "' not found");

  std::vector<ExportEntry> entries;
  if (S_ISDIR(st.st_mode)) {
    auto names = regular_files(log_path);
    if (!names) return err(names.error());
    if (names->empty()) return err("No files found in directory '" + log_path + "'");
    // Directory order is unspecified; sorting by bytes makes the sheet order and the numbered
    // suffixes repeatable.
    std::stable_sort(names->begin(), names->end());
    const std::string prefix = log_path.back() == '/' ? log_path : log_path + "/";
    for (const std::string& name : *names) {
      auto rows = read_log_rows(prefix + name);
      // One unreadable file ends the whole export rather than leaving a sheet out.
      if (!rows) return err(rows.error());
      entries.push_back(ExportEntry{name, std::move(rows.value())});
    }
  } else {
    auto rows = read_log_rows(log_path);
    if (!rows) return err(rows.error());
    std::string base = last_component(log_path);
    if (base.empty()) base = "log";
    entries.push_back(ExportEntry{std::move(base), std::move(rows.value())});
  }

  auto written = write_workbook(entries, out);
  if (!written) return written;
  printed << "Wrote " << out << '\n' << std::flush;
  return {};
}

Result<void> log_to_xlsx(const std::string& log_path, const std::string& out) {
  return log_to_xlsx(log_path, out, std::cout);
}

}  // namespace velmora::cli
