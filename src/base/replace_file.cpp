#include "base/replace_file.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

#include "base/text.hpp"

namespace velmora {

namespace {

std::string dir_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string base_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A link's owner decides whether it is followed: the engine's own user, or
// root (whose links, like /dev/stdout, nobody else can plant).
bool trusted_link_owner(uid_t uid) { return uid == ::geteuid() || uid == 0; }

// The path a chain of symbolic links ends at (the path itself when it is
// no link or does not exist; at most 40 links, as the kernel allows). A
// link of another user anywhere in the chain refuses the target.
Result<std::string> follow_links(const std::string& target, ErrnoText text) {
  std::string path = target;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    if (!trusted_link_owner(st.st_uid)) return err(foreign_link_text(target));
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return path;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return path;
    path = link.front() == '/' ? link : dir_of(path) + "/" + link;
  }
  return err(text(ELOOP));
}

// What lies at a resolved target.
enum class TargetKind { Missing, Regular, Special, Refused };

TargetKind target_kind(const std::string& resolved) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return TargetKind::Missing;
  if (S_ISREG(st.st_mode)) return TargetKind::Regular;
  if (S_ISDIR(st.st_mode) || S_ISSOCK(st.st_mode)) return TargetKind::Refused;
  return TargetKind::Special;
}

// Opens a resolved target that is no regular file, without blocking.
Result<int> open_special(const std::string& target, const std::string& resolved, int flags, mode_t mode,
                         ErrnoText text) {
  const int fd = ::open(resolved.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flags, mode);
  if (fd >= 0) return fd;
  if (errno == ENXIO) return err(no_reader_text(target));
  if (errno == EISDIR) return err(not_a_file_text(target));
  return err(text(errno));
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

Result<int> open_write_target(const std::string& path, int flags, mode_t mode) {
  if (path.empty() || path.find('\0') != std::string::npos) return err(os_error_text(path.empty() ? ENOENT : EINVAL));
  auto resolved = follow_links(path, os_error_text);
  if (!resolved) return Err{resolved.error()};
  switch (target_kind(*resolved)) {
    case TargetKind::Refused: return err(not_a_file_text(path));
    case TargetKind::Special: return open_special(path, *resolved, flags, mode, os_error_text);
    case TargetKind::Missing:
    case TargetKind::Regular: break;
  }
  const int fd = ::open(resolved->c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | flags, mode);
  if (fd < 0) return err(errno == EISDIR ? not_a_file_text(path) : os_error_text(errno));
  return fd;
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
  if (target.empty() || target.find('\0') != std::string::npos) return err(text(target.empty() ? ENOENT : EINVAL));
  auto resolved = follow_links(target, text);
  if (!resolved) return Err{resolved.error()};
  ReplacingFile f;
  f.text_ = text;
  f.final_ = std::move(resolved.value());
  switch (target_kind(f.final_)) {
    case TargetKind::Refused: return err(not_a_file_text(target));
    case TargetKind::Special: {
      auto fd = open_special(target, f.final_, O_TRUNC, 0666, text);
      if (!fd) return Err{fd.error()};
      f.fd_ = *fd;
      return f;
    }
    case TargetKind::Missing:
    case TargetKind::Regular: break;
  }
  const std::string prefix = dir_of(f.final_) + "/." + base_of(f.final_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = prefix + unique_suffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f.fd_ = fd;
      f.temp_ = std::move(temp);
      return f;
    }
    if (errno != EEXIST) return err(text(errno));
  }
  return err(text(EEXIST));
}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), text_(o.text_), final_(std::move(o.final_)), temp_(std::move(o.temp_)) {
  o.temp_.clear();
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& o) noexcept {
  if (this != &o) {
    abandon();
    fd_ = std::exchange(o.fd_, -1);
    text_ = o.text_;
    final_ = std::move(o.final_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { abandon(); }

Result<void> ReplacingFile::commit() {
  if (fd_ < 0) return err((text_ ? text_ : os_error_text)(EBADF));
  const int fd = std::exchange(fd_, -1);
  // Data the disk cannot hold shows by now at the latest, while the old
  // file is still in place.
  if (!temp_.empty() && ::fdatasync(fd) != 0 && errno != EINVAL) {
    const int e = errno;
    ::close(fd);
    ::unlink(temp_.c_str());
    temp_.clear();
    return err(text_(e));
  }
  if (::close(fd) != 0) {
    const int e = errno;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    return err(text_(e));
  }
  if (temp_.empty()) return {};
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return err(text_(e));
  }
  temp_.clear();
  return {};
}

void ReplacingFile::abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<void> replace_file_contents(const std::string& target, std::string_view bytes, ErrnoText text) {
  auto f = ReplacingFile::open(target, text);
  if (!f) return Err{f.error()};
  if (const int e = write_all_errno(f->fd(), bytes.data(), bytes.size(), kWriteStallMs))
    return err(write_error_text(e, kWriteStallMs, text));  // the destructor removes the temporary file
  return f->commit();
}

}  // namespace velmora
