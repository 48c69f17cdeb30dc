#include "base/replace_file.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "base/text.hpp"

namespace velmora {

namespace {

// A link's owner decides whether it is followed: the engine's own user, or
// root (whose links, like /dev/stdout, nobody else can plant).
bool trusted_link_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

constexpr int kMaxLinks = 40;  // as the kernel allows

// One component still to walk; `folder` when it must be a folder (any
// component but the last, and a last one written with a trailing '/').
struct Step {
  std::string name;
  bool folder = false;
};

// The components of `path` ("" and "." dropped), pushed onto `todo` so the
// first comes out last (todo is walked from its back). `last_folder` marks
// the last one as a folder (the path ended in '/', "." or ".."); a path of
// no components leaves `todo` as it was and reports through `empty`.
void push_components(std::string_view path, bool last_folder, std::vector<Step>& todo, bool& empty) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    i = j + 1;
  }
  const bool ends_folder = !path.empty() && (path.back() == '/' || path.ends_with("/.") || path == ".");
  empty = parts.empty();
  for (std::size_t k = parts.size(); k-- > 0;) {
    const bool is_last = k + 1 == parts.size();
    todo.push_back({std::move(parts[k]), !is_last || last_folder || ends_folder || parts[k] == ".."});
  }
}

std::string join_text(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

FolderHandle hold_folder(int fd) { return std::make_shared<const WalkedFolder>(fd); }

bool on_proc(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

enum class WalkMode {
  Target,  // the last component is resolved: links at it followed
  Parent,  // the last component is left as it is
  Folder,  // every component is a folder
};

struct WalkState {
  FolderHandle cur;
  std::string text;  // the folder `cur` as walked
  std::vector<Step> todo;
  int links = 0;
};

struct WalkEnd {
  WriteTarget target;
  std::optional<WalkFailure> failure;
};

WalkEnd walk_failed(std::string text, bool missing_folder = false) {
  WalkEnd e;
  e.failure = WalkFailure{std::move(text), missing_folder};
  return e;
}

// The start of an absolute or a relative walk.
Result<WalkState> walk_start(const std::string& path, ErrnoText text) {
  const bool absolute = !path.empty() && path.front() == '/';
  const int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(text(errno));
  WalkState w;
  w.cur = hold_folder(fd);
  // g++ 12 at -O3 reports this short literal's copy as overlapping (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  w.text = absolute ? "/" : "";
#pragma GCC diagnostic pop
  return w;
}

// Follows the link `name` in the current folder, when its owner is trusted:
// its text's components take its place. Fails for a foreign link, too many
// links or an unreadable one.
std::optional<std::string> follow_link(WalkState& w, const std::string& name, const struct stat& st, bool as_folder,
                                       ErrnoText text) {
  if (!trusted_link_owner(st.st_uid)) return foreign_link_text(join_text(w.text, name));
  if (++w.links > kMaxLinks) return text(ELOOP);
  std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
  const ssize_t n = ::readlinkat(w.cur->fd(), name.c_str(), link.data(), link.size());
  if (n < 0) return text(errno);
  link.resize(static_cast<std::size_t>(n));
  if (link.empty()) return text(ENOENT);
  if (link.front() == '/') {
    auto root = walk_start("/", text);
    if (!root) return root.error();
    w.cur = root->cur;
    // The same false alarm as in walk_start.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    w.text = "/";
#pragma GCC diagnostic pop
  }
  bool empty = false;
  push_components(link, as_folder, w.todo, empty);
  if (empty) w.todo.push_back({".", true});  // the link names a folder itself
  return std::nullopt;
}

WalkEnd walk_steps(WalkState w, WalkMode mode, bool create, mode_t dir_mode, const std::string& shown,
                   ErrnoText text) {
  int creations = 0;
  while (!w.todo.empty()) {
    Step step = std::move(w.todo.back());
    w.todo.pop_back();
    const bool last = w.todo.empty();
    if (step.name == ".") {
      if (last && mode != WalkMode::Folder) return walk_failed(not_a_file_text(shown));
      continue;
    }
    if (last && mode == WalkMode::Parent) {
      if (step.folder) return walk_failed(not_a_file_text(shown));
      return WalkEnd{WriteTarget{w.cur, w.text, step.name, false}, std::nullopt};
    }
    if (last && mode == WalkMode::Target && !step.folder) {
      struct stat st {};
      if (::fstatat(w.cur->fd(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return WalkEnd{WriteTarget{w.cur, w.text, step.name, false, true}, std::nullopt};
        return walk_failed(text(errno));
      }
      if (!S_ISLNK(st.st_mode)) return WalkEnd{WriteTarget{w.cur, w.text, step.name, false}, std::nullopt};
      if (!trusted_link_owner(st.st_uid)) return walk_failed(foreign_link_text(join_text(w.text, step.name)));
      char first = 0;
      if (::readlinkat(w.cur->fd(), step.name.c_str(), &first, 1) == 1 && first != '/' && on_proc(w.cur->fd()))
        return WalkEnd{WriteTarget{w.cur, w.text, step.name, true}, std::nullopt};
      if (auto e = follow_link(w, step.name, st, false, text)) return walk_failed(std::move(*e));
      continue;
    }
    // A folder on the way.
    const int fd = ::openat(w.cur->fd(), step.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      w.cur = hold_folder(fd);
      w.text = join_text(w.text, step.name);
      continue;
    }
    const int e = errno;
    if (e == ENOENT) {
      if (create && ++creations <= 100 &&
          (::mkdirat(w.cur->fd(), step.name.c_str(), dir_mode) == 0 || errno == EEXIST)) {
        w.todo.push_back(std::move(step));  // walk into it (or into whatever is there now)
        continue;
      }
      return walk_failed(text(ENOENT), true);
    }
    if (e != ENOTDIR && e != ELOOP) return walk_failed(text(e));
    struct stat st {};
    if (::fstatat(w.cur->fd(), step.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return walk_failed(text(errno));
    if (!S_ISLNK(st.st_mode)) return walk_failed(last && mode != WalkMode::Folder ? not_a_file_text(shown) : text(ENOTDIR));
    if (auto f = follow_link(w, step.name, st, true, text)) return walk_failed(std::move(*f));
  }
  if (mode == WalkMode::Folder) return WalkEnd{WriteTarget{w.cur, w.text, "", false}, std::nullopt};
  return walk_failed(not_a_file_text(shown));  // the path names a folder
}

WalkEnd walk_path(const std::string& path, WalkMode mode, bool create, mode_t dir_mode, ErrnoText text) {
  if (path.empty()) return walk_failed(text(ENOENT), true);
  if (path.find('\0') != std::string::npos) return walk_failed(text(EINVAL));
  auto start = walk_start(path, text);
  if (!start) return walk_failed(start.error());
  bool empty = false;
  push_components(path, mode == WalkMode::Folder, start->todo, empty);
  if (empty && mode == WalkMode::Folder) return WalkEnd{WriteTarget{start->cur, start->text, "", false}, std::nullopt};
  return walk_steps(std::move(start.value()), mode, create, dir_mode, path, text);
}

Result<WriteTarget> walk_result(WalkEnd end, WalkFailure* failure = nullptr) {
  if (end.failure) {
    if (failure) *failure = *end.failure;
    return err(std::move(end.failure->text));
  }
  return std::move(end.target);
}

// What lies at a walked target, not following a link.
enum class TargetKind { Missing, Regular, Special, Refused, Link };

TargetKind target_kind(const WriteTarget& t, int& error) {
  struct stat st {};
  const int flags = t.through_kernel ? 0 : AT_SYMLINK_NOFOLLOW;
  if (::fstatat(t.folder->fd(), t.name.c_str(), &st, flags) != 0) {
    error = errno;
    return TargetKind::Missing;
  }
  if (S_ISLNK(st.st_mode)) return TargetKind::Link;  // swapped in after the walk
  if (S_ISREG(st.st_mode)) return TargetKind::Regular;
  if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) return TargetKind::Refused;
  return TargetKind::Special;
}

// Opens a walked target; `again` is set when its name became a link after
// the walk (the caller walks once more).
Result<int> open_walked(const WriteTarget& t, const std::string& shown, int flags, mode_t mode, ErrnoText text,
                        bool& again, struct stat* out = nullptr) {
  again = false;
  int open_flags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | flags;
  if (t.through_kernel) {
    int ignored = 0;
    if (target_kind(t, ignored) == TargetKind::Refused) return err(not_a_file_text(shown));
    open_flags &= ~(O_CREAT | O_EXCL);
  } else {
    open_flags |= O_NOFOLLOW;
  }
  const int fd = ::openat(t.folder->fd(), t.name.c_str(), open_flags, mode);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP && !t.through_kernel) {
      again = true;
      return err(text(e));
    }
    if (e == EISDIR) return err(not_a_file_text(shown));
    if (e == ENXIO) {
      int ignored = 0;
      return err(target_kind(t, ignored) == TargetKind::Refused ? not_a_file_text(shown) : no_reader_text(shown));
    }
    return err(text(e));
  }
  // Left non-blocking: a file takes no notice, and the writers wait for
  // room on a pipe or device themselves (write_all_bytes).
  if (out && ::fstat(fd, out) != 0) {
    const int e = errno;
    ::close(fd);
    return err(text(e));
  }
  return fd;
}

std::string unique_suffix() {
  // The exclusive create catches any clash; the seed only makes one rare.
  static const unsigned seed = std::random_device{}();
  static std::atomic<unsigned> counter{0};
  const unsigned n = counter.fetch_add(1);
  char buf[64];
  std::snprintf(buf, sizeof buf, ".%d.%u.%08x.tmp", static_cast<int>(::getpid()), n, (seed ^ (n * 2654435761u)));
  return buf;
}

}  // namespace

std::string no_reader_text(const std::string& path) { return "'" + path + "' has no reader"; }
std::string not_a_file_text(const std::string& path) { return "'" + path + "' is not a file"; }
std::string foreign_link_text(const std::string& path) { return "'" + path + "' is a link owned by another user"; }

bool is_target_refusal(const std::string& error) {
  if (error.empty() || error.front() != '\'') return false;
  for (std::string_view tail : {"' has no reader", "' is not a file", "' is a link owned by another user"}) {
    if (error.size() > tail.size() && error.compare(error.size() - tail.size(), tail.size(), tail) == 0) return true;
  }
  return false;
}

std::string write_failure_reply(const std::string& context, const std::string& error) {
  return is_target_refusal(error) ? "Error: " + error : context + error;
}

WalkedFolder::~WalkedFolder() {
  if (fd_ >= 0) ::close(fd_);
}

Result<WriteTarget> walk_write_target(const std::string& path, ErrnoText text) {
  return walk_result(walk_path(path, WalkMode::Target, false, 0, text ? text : os_error_text));
}

Result<WriteTarget> walk_write_parent(const std::string& path, WalkFailure* failure) {
  return walk_result(walk_path(path, WalkMode::Parent, false, 0, os_error_text), failure);
}

Result<WriteTarget> walk_write_name(const FolderHandle& folder, const std::string& folder_text,
                                    const std::string& name) {
  WalkState w;
  w.cur = folder;
  w.text = folder_text;
  w.todo.push_back({name, false});
  return walk_result(walk_steps(std::move(w), WalkMode::Target, false, 0, join_text(folder_text, name), os_error_text));
}

Result<FolderHandle> walk_write_folder(const std::string& path, bool create, mode_t mode) {
  auto end = walk_result(walk_path(path, WalkMode::Folder, create, mode, os_error_text));
  if (!end) return Err{end.error()};
  return end->folder;
}

Result<int> open_walked_target(const WriteTarget& target, const std::string& shown, int flags, mode_t mode,
                               ErrnoText text, struct stat* st) {
  bool again = false;
  return open_walked(target, shown, flags, mode, text ? text : os_error_text, again, st);
}

Result<int> open_write_target(const std::string& path, int flags, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    auto target = walk_write_target(path);
    if (!target) return Err{target.error()};
    bool again = false;
    auto fd = open_walked(*target, path, flags, mode, os_error_text, again);
    if (!again || attempt >= 3) return fd;
  }
}

Result<void> check_write_target(const std::string& path) {
  auto t = walk_write_target(path);
  if (!t) return Err{t.error()};
  int error = 0;
  switch (target_kind(*t, error)) {
    case TargetKind::Refused: return err(not_a_file_text(path));
    case TargetKind::Link: return err(os_error_text(ELOOP));
    case TargetKind::Special:
      if (::faccessat(t->folder->fd(), t->name.c_str(), W_OK, AT_EACCESS | (t->through_kernel ? 0 : AT_SYMLINK_NOFOLLOW)) != 0)
        return err(os_error_text(errno));
      return {};
    case TargetKind::Missing:
      if (error != ENOENT) return err(os_error_text(error));
      [[fallthrough]];
    case TargetKind::Regular:
      // Replaced by a temporary file beside it: the folder must take one.
      if (::faccessat(t->folder->fd(), ".", W_OK | X_OK, AT_EACCESS) != 0) return err(os_error_text(errno));
      return {};
  }
  return {};
}

namespace {

// The write loop: 0 when all is written, else the error number (ETIME when
// the reader of a pipe stalled).
int write_all_errno(int fd, const void* data, std::size_t n, int stall_ms) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
      // A pipe or a device that is full: wait for room, not for ever.
      pollfd pfd{fd, POLLOUT, 0};
      int ready;
      do {
        ready = ::poll(&pfd, 1, stall_ms);
      } while (ready < 0 && errno == EINTR);
      if (ready < 0) return errno;
      if (ready == 0) return ETIME;
      continue;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

std::string write_error_text(int e, int stall_ms, ErrnoText text) {
  if (e == ETIME) return "the reader took nothing for " + std::to_string(stall_ms) + " ms";
  return (text ? text : os_error_text)(e);
}

}  // namespace

Result<void> write_all_bytes(int fd, const void* data, std::size_t n, int stall_ms) {
  if (const int e = write_all_errno(fd, data, n, stall_ms)) return err(write_error_text(e, stall_ms, nullptr));
  return {};
}

Result<ReplacingFile> ReplacingFile::open(const std::string& target, ErrnoText text) {
  if (!text) text = os_error_text;
  for (int attempt = 0;; ++attempt) {
    auto walked = walk_write_target(target, text);
    if (!walked) return Err{walked.error()};
    ReplacingFile f;
    f.text_ = text;
    f.shown_ = target;
    f.folder_ = walked->folder;
    f.folder_text_ = walked->folder_text;
    f.name_ = walked->name;
    int error = 0;
    TargetKind kind = walked->through_kernel ? TargetKind::Special : target_kind(*walked, error);
    if (kind == TargetKind::Missing && error != ENOENT) return err(text(error));
    if (kind == TargetKind::Link && attempt < 3) continue;  // swapped in after the walk
    switch (kind) {
      case TargetKind::Refused: return err(not_a_file_text(target));
      case TargetKind::Link: return err(text(ELOOP));
      case TargetKind::Special: {
        bool again = false;
        auto fd = open_walked(*walked, target, O_TRUNC, 0666, text, again);
        if (again && attempt < 3) continue;
        if (!fd) return Err{fd.error()};
        f.fd_ = *fd;
        return f;
      }
      case TargetKind::Missing:
      case TargetKind::Regular: break;
    }
    const std::string prefix = "." + walked->name;
    for (int n = 0; n < 100; ++n) {
      std::string temp = prefix + unique_suffix();
      const int fd =
          ::openat(f.folder_->fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0) {
        f.fd_ = fd;
        f.temp_ = std::move(temp);
        return f;
      }
      if (errno != EEXIST) return err(text(errno));
    }
    return err(text(EEXIST));
  }
}

std::string ReplacingFile::writing_path() const {
  return in_place() ? shown_ : join_text(folder_text_, temp_);
}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      text_(o.text_),
      shown_(std::move(o.shown_)),
      folder_(std::move(o.folder_)),
      folder_text_(std::move(o.folder_text_)),
      name_(std::move(o.name_)),
      temp_(std::move(o.temp_)) {
  o.temp_.clear();
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& o) noexcept {
  if (this != &o) {
    abandon();
    fd_ = std::exchange(o.fd_, -1);
    text_ = o.text_;
    shown_ = std::move(o.shown_);
    folder_ = std::move(o.folder_);
    folder_text_ = std::move(o.folder_text_);
    name_ = std::move(o.name_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { abandon(); }

void ReplacingFile::remove_temp() {
  if (!temp_.empty() && folder_) ::unlinkat(folder_->fd(), temp_.c_str(), 0);
  temp_.clear();
}

Result<void> ReplacingFile::commit() {
  if (fd_ < 0) return err((text_ ? text_ : os_error_text)(EBADF));
  const int fd = std::exchange(fd_, -1);
  // Data the disk cannot hold shows by now at the latest, while the old
  // file is still in place.
  if (!temp_.empty() && ::fdatasync(fd) != 0 && errno != EINVAL) {
    const int e = errno;
    ::close(fd);
    remove_temp();
    return err(text_(e));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    remove_temp();
    return err(text_(e));
  }
  if (temp_.empty()) return {};
  // Within the folder the walk reached: a link swapped in on the way since
  // cannot move the file elsewhere.
  if (::renameat(folder_->fd(), temp_.c_str(), folder_->fd(), name_.c_str()) != 0) {
    const int e = errno;
    remove_temp();
    return err(text_(e));
  }
  temp_.clear();
  return {};
}

void ReplacingFile::abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  remove_temp();
}

Result<void> replace_file_contents(const std::string& target, std::string_view bytes, ErrnoText text) {
  auto f = ReplacingFile::open(target, text);
  if (!f) return Err{f.error()};
  if (const int e = write_all_errno(f->fd(), bytes.data(), bytes.size(), kWriteStallMs))
    return err(write_error_text(e, kWriteStallMs, text));  // the destructor removes the temporary file
  return f->commit();
}

}  // namespace velmora
