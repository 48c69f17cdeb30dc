#include "base/replace_file.hpp"

#include <fcntl.h>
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

// The path a chain of symbolic links ends at (the path itself when it is
// no link or does not exist; at most 40 links, as the kernel allows).
std::string follow_links(std::string path) {
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string link(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 256) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n < 0) return path;
    link.resize(static_cast<std::size_t>(n));
    if (link.empty()) return path;
    path = link.front() == '/' ? link : dir_of(path) + "/" + link;
  }
  return path;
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

Result<void> write_all_bytes(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

Result<ReplacingFile> ReplacingFile::open(const std::string& target) {
  if (target.empty() || target.find('\0') != std::string::npos) return err(os_error_text(target.empty() ? ENOENT : EINVAL));
  ReplacingFile f;
  f.final_ = follow_links(target);
  struct stat st {};
  const bool exists = ::stat(f.final_.c_str(), &st) == 0;
  if (exists && !S_ISREG(st.st_mode)) {
    f.fd_ = ::open(f.final_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f.fd_ < 0) return err(os_error_text(errno));
    return f;
  }
  const std::string prefix = dir_of(f.final_) + "/." + base_of(f.final_);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temp = prefix + unique_suffix();
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      f.fd_ = fd;
      f.temp_ = std::move(temp);
      return f;
    }
    if (errno != EEXIST) return err(os_error_text(errno));
  }
  return err(os_error_text(EEXIST));
}

ReplacingFile::ReplacingFile(ReplacingFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), final_(std::move(o.final_)), temp_(std::move(o.temp_)) {
  o.temp_.clear();
}

ReplacingFile& ReplacingFile::operator=(ReplacingFile&& o) noexcept {
  if (this != &o) {
    abandon();
    fd_ = std::exchange(o.fd_, -1);
    final_ = std::move(o.final_);
    temp_ = std::move(o.temp_);
    o.temp_.clear();
  }
  return *this;
}

ReplacingFile::~ReplacingFile() { abandon(); }

Result<void> ReplacingFile::commit() {
  if (fd_ < 0) return err(os_error_text(EBADF));
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int e = errno;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
    return err(os_error_text(e));
  }
  if (temp_.empty()) return {};
  if (::rename(temp_.c_str(), final_.c_str()) != 0) {
    const int e = errno;
    ::unlink(temp_.c_str());
    temp_.clear();
    return err(os_error_text(e));
  }
  temp_.clear();
  return {};
}

void ReplacingFile::abandon() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<void> replace_file_contents(const std::string& target, std::string_view bytes) {
  auto f = ReplacingFile::open(target);
  if (!f) return Err{f.error()};
  if (auto w = write_all_bytes(f->fd(), bytes.data(), bytes.size()); !w) return w;  // the destructor removes it
  return f->commit();
}

}  // namespace velmora
