#pragma once
// Output files that appear whole or not at all: the content goes to a fresh
// temporary file beside the target (a unique name, created exclusively and
// never through a link, permissions 0666 before the umask), which is flushed
// to disk and renamed over the target only once it is complete. A failure
// removes it, so the old target stays as it was.
//
// Rules every writer of the engine follows, whether it replaces or opens
// its target directly (see open_write_target):
// - The target's folders are walked one component at a time, each opened
//   without following a link (O_DIRECTORY|O_NOFOLLOW). A symbolic link, on
//   the way or at the target, is followed only when it belongs to the
//   engine's own user or root; its text is walked by the same rule (40 links
//   at most). A link owned by anybody else is refused, naming the link, so a
//   link planted in a folder another user can write cannot redirect a write.
//   Files are then created, renamed and opened relative to the folder the
//   walk reached, so nothing swapped in behind the walk changes where the
//   bytes go.
// - A trusted link of the proc file system whose text is no path (a
//   /proc/self/fd entry of a pipe or a socket, as /dev/stdout may be) is
//   opened as the kernel follows it.
// - A target that exists but is no regular file is opened without blocking:
//   a pipe or a device is written in place, a pipe nobody reads is refused,
//   a directory or a socket is refused. Writes that stop making progress
//   give up, so no writer waits for ever on a file.
#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace velmora {

// How a system error number becomes the error text (os_error_text unless a
// caller's replies use another form).
using ErrnoText = std::string (*)(int);

// A folder a walk reached, held open (O_PATH) for as long as anybody keeps it.
class WalkedFolder {
 public:
  explicit WalkedFolder(int fd) : fd_(fd) {}
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;
  ~WalkedFolder();
  int fd() const { return fd_; }

 private:
  int fd_;
};
using FolderHandle = std::shared_ptr<const WalkedFolder>;

// Where a walk ended: `name` in `folder`. `name` is no link (or does not
// exist yet), unless `through_kernel` says it is a trusted proc link whose
// text is no path.
struct WriteTarget {
  FolderHandle folder;
  std::string folder_text;  // the folder as walked, for messages ("" is the working directory)
  std::string name;
  bool through_kernel = false;
  bool missing = false;  // nothing was there when the walk looked
};

// Why a walk stopped, besides its text.
struct WalkFailure {
  std::string text;
  bool missing_folder = false;  // a folder on the way does not exist
};

// Walks `path` to the file it names (links at the target followed by the
// rules above).
Result<WriteTarget> walk_write_target(const std::string& path, ErrnoText text = nullptr);
// Walks the folders of `path` only: the folder holding its last component
// and that component's name, unresolved (the log reopens it for each line).
// `failure` (when given) tells a missing folder from the rest.
Result<WriteTarget> walk_write_parent(const std::string& path, WalkFailure* failure = nullptr);
// Resolves `name` inside a folder reached before (links at it followed by
// the rules above); `folder_text` is that folder as the messages name it.
Result<WriteTarget> walk_write_name(const FolderHandle& folder, const std::string& folder_text,
                                    const std::string& name);
// Walks `path` as a folder, every component of it a folder; missing ones
// are created with `mode` when `create` is set.
Result<FolderHandle> walk_write_folder(const std::string& path, bool create, mode_t mode = 0777);

// Opens a walked target for writing; `flags` are added to
// O_WRONLY|O_CLOEXEC (O_CREAT creates it with `mode`). `shown` is the path
// the messages name.
// `st` (when given) receives what was opened. A pipe or device stays
// non-blocking (so does a file, where that changes nothing).
Result<int> open_walked_target(const WriteTarget& target, const std::string& shown, int flags, mode_t mode = 0666,
                               ErrnoText text = nullptr, struct stat* st = nullptr);

// Checks, without creating, truncating or opening it, that `path` could be
// written by the rules above: its folders walk, its links are trusted, it
// is no directory or socket, and the engine may write it (or create it in
// its folder). A pipe's reader shows only when it is written.
Result<void> check_write_target(const std::string& path);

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
  // Where the bytes go until commit (the target itself when in place), as
  // a path from the walked folder's text.
  std::string writing_path() const;

  // Closes the file and moves it over the target; on failure the
  // temporary file is removed.
  Result<void> commit();
  // Closes the file and removes the temporary one.
  void abandon();

 private:
  ReplacingFile() = default;
  void remove_temp();
  int fd_ = -1;
  ErrnoText text_ = nullptr;
  std::string shown_;                        // the target as given
  std::shared_ptr<const WalkedFolder> folder_;  // where the target lies, links followed
  std::string folder_text_;
  std::string name_;  // the target's name in that folder
  std::string temp_;  // the temporary file's name there; empty when writing in place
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
