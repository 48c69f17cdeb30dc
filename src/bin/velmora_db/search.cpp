#include "bin/velmora_db/search.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <vector>
#include <unistd.h>

#include "bin/velmora_db/match.hpp"
#include "bin/velmora_db/text.hpp"

namespace velmora::db {

namespace {

std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

velmora::Err read_error(const std::string& path, int code) {
  if (code == ENOENT) return velmora::err("File '" + path + "' not found.");
  return velmora::err("Failed to read '" + path + "': " + system_error_text(code));
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of data to fd; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

velmora::Result<void> read_line_pieces(const std::string& path,
                                       const std::function<void(std::string_view)>& fn,
                                       std::size_t buffer_size) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return read_error(path, errno);
  auto invalid = [&] {
    return velmora::err("Failed to read '" + path + "': stream did not contain valid UTF-8");
  };

  // The buffer holds the unfinished last line of what was read so far
  // (carry bytes) followed by newly read bytes; it grows only for a line
  // longer than itself.
  std::vector<char> buf(buffer_size > 0 ? buffer_size : 1);
  std::size_t carry = 0;
  while (true) {
    if (carry == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(file.get(), buf.data() + carry, buf.size() - carry);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (n == 0) break;
    const std::size_t len = carry + static_cast<std::size_t>(n);
    const void* nl = ::memrchr(buf.data() + carry, '\n', static_cast<std::size_t>(n));
    if (nl == nullptr) {
      carry = len;
      continue;
    }
    const std::size_t cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    // A line feed never lies inside a multi-byte sequence, so the text up to
    // it can be checked on its own.
    const std::string_view piece(buf.data(), cut);
    if (!is_valid_utf8(piece)) return invalid();
    fn(piece);
    std::memmove(buf.data(), buf.data() + cut, len - cut);
    carry = len - cut;
  }
  const std::string_view tail(buf.data(), carry);
  if (!is_valid_utf8(tail)) return invalid();
  if (!tail.empty()) fn(tail);
  return {};
}

RunOutput run_search(const Args& args) {
  const Query query(args.search_string, args.strict);
  Scanner scanner(query);
  auto read = read_line_pieces(args.filename, [&](std::string_view piece) { scanner.feed(piece); });
  if (!read) return RunOutput{1, "", read.error() + "\n"};
  return RunOutput{0, scanner.result() + "\n", ""};
}

int search_main(int argc, char** argv) {
  // A closed reader of standard output is reported below rather than ending
  // the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  const Args args = parse_search_args(argc, argv);
  const RunOutput r = run_search(args);
  if (!r.err.empty()) write_all(STDERR_FILENO, r.err);
  if (!r.out.empty() && !write_all(STDOUT_FILENO, r.out)) {
    const int code = errno;
    write_all(STDERR_FILENO, "Error: cannot write the result: " + system_error_text(code) + "\n");
    return 1;
  }
  return r.status;
}

}  // namespace velmora::db
