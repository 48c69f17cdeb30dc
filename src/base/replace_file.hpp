#pragma once
// Output files that appear whole or not at all: the content goes to a fresh
// temporary file beside the target (a unique name, created exclusively and
// never through a link, permissions 0666 before the umask), which is flushed
// to disk and renamed over the target only once it is complete. A failure
// removes it, so the old target stays as it was.
//
// Rules every writer of the engine follows, whether it replaces or opens
// its target directly (see open_write_target):
// - A symbolic link at the target is followed only when it belongs to the
//   engine's own user; one owned by anybody else is refused, so a link
//   planted in a shared folder cannot redirect a write.
// - A target that exists but is no regular file is opened without blocking:
//   a pipe or a device is written in place, a pipe nobody reads is refused,
//   a directory or a socket is refused. Writes that stop making progress
//   give up, so no writer waits for ever on a file.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmora {

// How a system error number becomes the error text (os_error_text unless a
// caller's replies use another form).
using ErrnoText = std::string (*)(int);

class ReplacingFile {
 public:
  static Result<ReplacingFile> open(const std::string& target, ErrnoText text = nullptr);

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
  ErrnoText text_ = nullptr;
  std::string final_;  // the target, links followed
  std::string temp_;   // empty when writing in place
};

// The texts of a refused target ("'<path>' has no reader" and the rest);
// a caller replies them as they are, after "Error: ".
std::string no_reader_text(const std::string& path);
std::string not_a_file_text(const std::string& path);
std::string foreign_link_text(const std::string& path);
// Whether `error` is one of those texts.
bool is_target_refusal(const std::string& error);
// The reply for a failed write: "Error: " and the refusal for a refused
// target, else `context` followed by the error.
std::string write_failure_reply(const std::string& context, const std::string& error);

// Opens `path` for writing directly (a log appending, a recording written as
// it goes) under the rules above; `flags` are added to O_WRONLY|O_CLOEXEC.
Result<int> open_write_target(const std::string& path, int flags, mode_t mode = 0666);

// The whole of `bytes` as the new content of `target`.
Result<void> replace_file_contents(const std::string& target, std::string_view bytes, ErrnoText text = nullptr);

// All of `n` bytes to a descriptor (retrying short writes and EINTR; on a
// descriptor without blocking it waits for room, at most kWriteStallMs
// without progress).
inline constexpr int kWriteStallMs = 10000;
Result<void> write_all_bytes(int fd, const void* data, std::size_t n, int stall_ms = kWriteStallMs);

}  // namespace velmora
