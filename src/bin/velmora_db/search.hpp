#pragma once
// One run of the lookup tool: read the key file, scan it, print the result.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "bin/velmora_db/args.hpp"

namespace velmora::db {

// Reads the file named path once, front to back, and hands its text to fn in
// pieces that end with a line feed (only the file's last piece may not). The
// text is checked to be valid UTF-8 piece by piece before fn sees it, so a
// failure can come after some pieces were handed over. The error text is
// the message to print (without its line feed): "File '{}' not found." when
// the file or a directory on its path does not exist, else
// "Failed to read '{}': {}".
inline constexpr std::size_t kReadBufferSize = 256 * 1024;
velmora::Result<void> read_line_pieces(const std::string& path, const std::function<void(std::string_view)>& fn,
                                       std::size_t buffer_size = kReadBufferSize);

class Query;

// The lookup over the file named path: the matching entry's trimmed value or
// the fallback, or the error text read_line_pieces gives. The file is taken
// in blocks of about block_size bytes cut after line feeds (mapped when it is
// a regular file, else read, a block then grown for a longer line); a block
// of at least
// parallel_from bytes is cut at line feeds into parts that are checked and
// scanned on several threads at once (at most `threads`, 0 for the number
// of processors the process may run on, up to 8), and the first part's
// match wins, as if one
// scanner had read the file front to back.
struct BlockScan {
  std::size_t block_size = 16 * 1024 * 1024;
  std::size_t parallel_from = 2 * 1024 * 1024;
  unsigned threads = 0;
};
velmora::Result<std::string> search_file(const std::string& path, const Query& query, const BlockScan& how = {});

// The same, one piece at a time through read_line_pieces and one scanner.
velmora::Result<std::string> search_file_sequential(const std::string& path, const Query& query);

struct RunOutput {
  int status = 0;
  std::string out;  // standard output
  std::string err;  // standard error
};

// The run for parsed arguments, with what it prints.
RunOutput run_search(const Args& args);

// The program: parses argv, runs, prints, and gives the exit status.
int search_main(int argc, char** argv);

}  // namespace velmora::db
