#include "bin/velmora_db/search.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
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

velmora::Result<std::string> read_text_file(const std::string& path) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return read_error(path, errno);

  std::string text;
  struct stat st {};
  std::size_t capacity = 64 * 1024;
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    // One byte beyond the size, so the end of the file is seen without
    // growing the buffer.
    capacity = static_cast<std::size_t>(st.st_size) + 1;
  }
  text.resize(capacity);
  std::size_t used = 0;
  while (true) {
    if (used == text.size()) text.resize(text.size() * 2);
    const ssize_t n = ::read(file.get(), text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  text.resize(used);
  if (!is_valid_utf8(text)) {
    return velmora::err("Failed to read '" + path + "': stream did not contain valid UTF-8");
  }
  return text;
}

RunOutput run_search(const Args& args) {
  const Query query(args.search_string, args.strict);
  auto text = read_text_file(args.filename);
  if (!text) return RunOutput{1, "", text.error() + "\n"};
  return RunOutput{0, search_text(*text, query) + "\n", ""};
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
