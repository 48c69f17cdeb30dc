#pragma once
// Output files that appear whole or not at all: the content goes to a fresh
// temporary file beside the target (a unique name, created exclusively,
// permissions 0666 before the umask), which is renamed over the target only
// once it is complete. A failure removes it, so the old target stays as it
// was. A target that exists but is not a regular file (a pipe, a device) is
// written in place; a symbolic link is followed first, so the link stays.
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmora {

class ReplacingFile {
 public:
  static Result<ReplacingFile> open(const std::string& target);

  ReplacingFile(ReplacingFile&& other) noexcept;
  ReplacingFile& operator=(ReplacingFile&& other) noexcept;
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;
  // Abandons an uncommitted file.
  ~ReplacingFile();

  int fd() const { return fd_; }
  bool in_place() const { return temp_.empty(); }
  // Where the bytes go until commit (the target itself when in place).
  const std::string& writing_path() const { return in_place() ? final_ : temp_; }

  // Closes the file and moves it over the target; on failure the
  // temporary file is removed.
  Result<void> commit();
  // Closes the file and removes the temporary one.
  void abandon();

 private:
  ReplacingFile() = default;
  int fd_ = -1;
  std::string final_;  // the target, links followed
  std::string temp_;   // empty when writing in place
};

// The whole of `bytes` as the new content of `target`.
Result<void> replace_file_contents(const std::string& target, std::string_view bytes);

// All of `n` bytes to a descriptor (retrying short writes and EINTR).
Result<void> write_all_bytes(int fd, const void* data, std::size_t n);

}  // namespace velmora
