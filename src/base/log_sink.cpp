#include "base/log_sink.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/float_text.hpp"
#include "base/replace_file.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

std::atomic<mode_t> g_log_file_mode{0600};

// Whether an existing log that `st` describes, in the folder `folder`, is
// one another user could read or have planted: owned by somebody else than
// the engine's user or root, and open to others or in a world-writable
// sticky folder (as /tmp is).
bool foreign_log(const struct stat& st, const FolderHandle& folder) {
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return false;
  if (st.st_mode & (S_IROTH | S_IWOTH)) return true;
  struct stat dir {};
  return ::fstat(folder->fd(), &dir) == 0 && (dir.st_mode & S_ISVTX) && (dir.st_mode & S_IWOTH);
}

}  // namespace

std::string foreign_log_text(const std::string& path) { return "log file '" + path + "' belongs to another user"; }

// A new log gets exactly the permissions set for logs (the umask does not
// widen or narrow them); an existing one is appended to under the rules
// every writer follows (base/replace_file.hpp), in the folder walked when
// the log was switched on.
Result<int> LogPlace::open_line_file(WalkFailure* failure) const {
  FolderHandle folder;
  std::string folder_text, name;
  {
    std::lock_guard lock(mu_);
    if (!folder_) {
      auto walked = walk_write_parent(path_, failure);
      if (!walked) return Err{walked.error()};
      folder_ = walked->folder;
      folder_text_ = walked->folder_text;
      name_ = walked->name;
    }
    folder = folder_;
    folder_text = folder_text_;
    name = name_;
  }
  const mode_t mode = g_log_file_mode.load(std::memory_order_relaxed);
  for (int attempt = 0;; ++attempt) {
    auto target = walk_write_name(folder, folder_text, name);
    if (!target) return Err{target.error()};
    if (target->missing) {
      const int fd = ::openat(target->folder->fd(), target->name.c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd >= 0) {
        (void)::fchmod(fd, mode);
        return fd;
      }
      if (errno == EEXIST && attempt < 2) continue;  // made meanwhile: look again
      return err(os_error_text(errno));
    }
    struct stat st {};
    auto opened = open_walked_target(*target, path_, O_APPEND, 0, nullptr, &st);
    if (!opened) {
      if (attempt < 2 && opened.error() == os_error_text(ENOENT)) continue;  // removed meanwhile
      return opened;
    }
    if (foreign_log(st, target->folder)) {
      ::close(*opened);
      return err(foreign_log_text(path_));
    }
    return opened;
  }
}

Result<void> LogPlace::append(std::string_view line, int stall_ms, WalkFailure* failure) const {
  auto fd = open_line_file(failure);
  if (!fd) return Err{fd.error()};
  auto written = write_all_bytes(*fd, line.data(), line.size(), stall_ms);
  if (::close(*fd) != 0 && written) return err(os_error_text(errno));
  return written;
}

void set_log_file_mode(mode_t mode) { g_log_file_mode.store(mode & 0777, std::memory_order_relaxed); }

std::string format_log_line(double unix_seconds, std::string_view message) {
  // g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  std::string line = "[" + fixed_decimal_text(unix_seconds, 3) + "] ";
#pragma GCC diagnostic pop
  line.append(message);
  line += '\n';
  return line;
}

std::string log_line_now(std::string_view message) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  double secs = std::chrono::duration<double>(now).count();
  if (secs < 0) secs = 0;
  // Addresses may carry credentials: never write them in the clear.
  return format_log_line(secs, mask_url_userinfo(message));
}

void append_log_line(const RwCell<bool>& enabled, const LogPathCell& path, std::string_view message) {
  if (!enabled.get()) return;
  path.read([&](const std::optional<LogTarget>& p) {
    if (!p) return;
    (void)p->place->append(log_line_now(message), kLogStallMs);
  });
}

void debug_log(const LogSink& log, std::string_view message) {
  append_log_line(*log.debug_enabled, *log.debug_path, message);
}

void error_log(const LogSink& log, std::string_view message) {
  append_log_line(*log.error_enabled, *log.error_path, message);
}

bool debug_log_enabled(const LogSink& log) { return log.debug_enabled->get(); }

}  // namespace velmora
