/*
 * Reads a whole file as checked UTF-8 text, replaces one through replace_file_contents and tests
 * whether a path exists, turning away a path with a NUL byte before the file system is asked.
 */
#include "base/file_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/replace_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace velmora {

namespace {
constexpr const char* kNulInPath = "file name contains a NUL byte";
}

Result<std::string> read_whole_text(const std::string& path) {
  // The system sees a path only up to its first NUL, so without this test "a\0b" would open "a".
  if (path.find('\0') != std::string::npos) return err(kNulInPath);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(system_error_text(errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return err(system_error_text(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked once the data is complete, as a character of several bytes may be split between two
  // reads.
  if (!is_valid_utf8(data)) return err("stream did not contain valid UTF-8");
  return data;
}

Result<void> write_whole_text(const std::string& path, const std::string& text) {
  if (path.find('\0') != std::string::npos) return err(kNulInPath);
  return replace_file_contents(path, text, system_error_text);
}

bool path_exists(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat st;
  // A dangling link gives false, and so does any other stat failure, such as a folder that may not
  // be searched.
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace velmora
