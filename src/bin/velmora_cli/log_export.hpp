#pragma once
// Export of text log files ("[timestamp] message" lines) to one .xlsx
// workbook: one worksheet per file, a header row, then one row per line.
// Runs inside the client; the engine is never contacted.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace velmora::cli {

struct LogRow {
  std::string timestamp;  // empty when the line has none
  std::string message;
  bool operator==(const LogRow&) const = default;
};

// Split one trimmed line: "[ts] message" gives both parts trimmed; any other
// line is a message without timestamp.
LogRow split_log_line(std::string_view line);

// The rows of one file in file order. Lines that are blank or not valid
// UTF-8 give no row. Fails when the file cannot be opened, or when reading
// fails twice in a row at the same place.
Result<std::vector<LogRow>> read_log_rows(const std::string& path);

// Names of the entries of a directory (not of its subdirectories) that are
// regular files after following symbolic links, in listing order. Fails only
// when the directory cannot be opened; a listing error ends the list.
Result<std::vector<std::string>> regular_files(const std::string& dir);

// A worksheet name from a file name: only "!".."~" without * / : ? [ \ ],
// apostrophes trimmed from both ends, "Log{n}" when nothing is left, at most
// 31 characters, and "_2", "_3"... against names already given (compared
// without regard to letter case, as the workbook requires). The result is
// added to `given`.
std::string clean_sheet_name(std::string_view base, std::size_t n, std::vector<std::string>& given);

// The export: on success the workbook is saved and "Wrote {out}" printed on
// `printed` (standard output for the overload without it).
Result<void> log_to_xlsx(const std::string& log_path, const std::string& out, std::ostream& printed);
Result<void> log_to_xlsx(const std::string& log_path, const std::string& out);

}  // namespace velmora::cli
