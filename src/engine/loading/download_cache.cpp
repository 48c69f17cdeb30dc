/*
 * Chooses the folder for downloaded files, lists and trims its contents, and puts new files into
 * it under their final names. The folder comes from VELMORA_HTTP_CACHE, or else lies under TMPDIR
 * and must belong to the current user. Listing and cleanup both start from a scan that takes
 * regular files only. A new download goes through PartialDownload: create opens a temporary file
 * in the target folder, commit closes and renames it, and the destructor deletes a file that was
 * not committed. Size limits are read from the environment in MB on each call.
 */
#include "engine/loading/download_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <random>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {

namespace {

constexpr double kMiB = 1048576.0;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

bool is_dir(const std::string& p) {
  struct stat st {};
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string fallback_dir() {
  std::string tmp = env_value("TMPDIR").value_or("/tmp");
  return join_cache_path(tmp, "velmora_http_cache");
}

// No value means "use the fallback folder", which covers an unset variable, invalid UTF-8 and a
// folder that cannot be made. A variable set to nothing is a value of its own and does not fall
// back.
std::optional<std::string> env_cache_dir() {
  auto v = env_value("VELMORA_HTTP_CACHE");
  if (!v || !is_valid_utf8(*v)) return std::nullopt;
  if (v->empty()) return std::string();  // the empty path: names relative to the working directory
  if (v->find('\0') != std::string::npos) return std::nullopt;
  if (is_dir(*v)) return v;
  // Made folder by folder, by the write rules: never through a link of
  // another user.
  if (walk_write_folder(*v, true)) return v;
  return std::nullopt;
}

std::string format_mb(double mb) { return fixed_decimal_text(mb, 2); }

std::string last_component(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Nanoseconds count only when the seconds are equal. Equal times give false, as the sorts need
// from a strict order.
bool newer(const CachedFile& a, const CachedFile& b) {
  return a.mtime_sec != b.mtime_sec ? a.mtime_sec > b.mtime_sec : a.mtime_nsec > b.mtime_nsec;
}

std::optional<float> parse_f32_whole(const std::string& s) {
  if (s.empty()) return std::nullopt;
  const char* b = s.c_str();
  char* end = nullptr;
  errno = 0;
  float v = std::strtof(b, &end);
  // The whole text must be the number: "12.5" passes, "12MB" does not.
  if (end != b + s.size()) return std::nullopt;
  // strtof skips leading white space, so " 12" would otherwise pass the test above.
  if (std::isspace(static_cast<unsigned char>(s[0]))) return std::nullopt;
  return v;
}

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  // Read as unsigned char so that bytes above 127 are not sign-extended before the XOR. The XOR
  // comes before the multiplication, as FNV-1a requires; swapping them changes the keys.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string download_key(std::string_view address) {
  // Sixteen hex digits, padded with zeros to a fixed width, and the closing NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(fnv1a64(address)));
  return buf;
}

std::string join_cache_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string http_cache_dir() {
  if (auto d = env_cache_dir()) return *d;
  // This path is returned even if the folder could not be made; usable_http_cache_dir is the
  // variant that checks it and can fail.
  std::string dir = fallback_dir();
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

Result<std::string> usable_http_cache_dir() {
  if (auto d = env_cache_dir()) return *d;
  std::string dir = fallback_dir();
  if (dir.find('\0') != std::string::npos) return err("invalid download cache directory");
  // An existing name is no failure yet, since the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // The parent may be missing; make it folder by folder first, never
    // through a link of another user.
    (void)walk_write_folder(std::filesystem::path(dir).parent_path().string(), true);
    ::mkdir(dir.c_str(), 0700);
  }
  struct stat st {};
  // Uses lstat so that a link standing at this name is seen as a link and refused. The parent may
  // be shared between users, so the owner is compared as well. A failed second mkdir also shows up
  // here.
  if (::lstat(dir.c_str(), &st) != 0) return err("download cache directory '" + dir + "': " + os_error_text(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return err("download cache directory '" + dir + "' is not a directory owned by this user");
  return dir;
}

// A folder that cannot be opened gives an empty list, so callers cannot tell it from an empty
// folder.
std::vector<CachedFile> scan_cache_dir_at(const std::string& dir) {
  std::vector<CachedFile> out;
  if (dir.empty()) return out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = join_cache_path(dir, name);
    struct stat st {};
    // Links and subfolders are left out, and so is a file that vanished after readdir returned its
    // name.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    CachedFile f;
    f.path = std::move(path);
    f.size = static_cast<std::uint64_t>(st.st_size);
    f.mtime_sec = st.st_mtim.tv_sec;
    f.mtime_nsec = st.st_mtim.tv_nsec;
    // Times before 1970 all become zero, so such files tie as the oldest.
    if (f.mtime_sec < 0) f.mtime_sec = f.mtime_nsec = 0;
    out.push_back(std::move(f));
  }
  ::closedir(d);
  return out;
}

std::vector<CachedFile> scan_cache_dir() {
  auto dir = usable_http_cache_dir();
  if (!dir) return {};
  return scan_cache_dir_at(*dir);
}

std::string cmd_cache_list_at(const std::string& dir) {
  auto files = scan_cache_dir_at(dir);
  if (files.empty()) return "HTTP cache is empty";
  std::stable_sort(files.begin(), files.end(), newer);
  std::uint64_t total = 0;
  for (auto& f : files) total += f.size;
  std::string out = "HTTP cache (" + std::to_string(files.size()) + " files, " + format_mb(total / kMiB) + " MB) -> " +
                    utf8_lossy(dir);
  // With 25 files, rows 00 to 19 are shown and the last line says 5 more; the total in the heading
  // still covers all 25.
  const std::size_t shown = std::min<std::size_t>(files.size(), 20);
  for (std::size_t i = 0; i < shown; ++i) {
    // g++ 12 at -O3 reports this short literal and string joined as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const std::string index = i < 10 ? "0" + std::to_string(i) : std::to_string(i);
#pragma GCC diagnostic pop
    std::string name = last_component(files[i].path);
    out += "\n" + index + ": " + fixed_decimal_text(files[i].size / kMiB, 2, 8) + " MB - " +
           (is_valid_utf8(name) ? name : "<unknown>");
  }
  if (files.size() > 20) out += "\n... (" + std::to_string(files.size() - 20) + " more)";
  return out;
}

std::string cmd_cache_list() {
  auto dir = usable_http_cache_dir();
  if (!dir) return "HTTP cache is empty";
  return cmd_cache_list_at(*dir);
}

namespace {

// A size in MB from a variable, else `fallback`; at least 1 MB.
float env_mb(const char* name, float fallback) {
  float mb = fallback;
  // Text that does not parse leaves the fallback in place. The minimum is not applied here: 0.2
  // passes through and at_least_one_mb raises it to 1.
  if (auto v = env_value(name); v && is_valid_utf8(*v))
    if (auto f = parse_f32_whole(*v)) mb = *f;
  return mb;
}

// NaN needs its own test because NaN < 1.0f is false.
float at_least_one_mb(float mb) { return std::isnan(mb) || mb < 1.0f ? 1.0f : mb; }

}  // namespace

float http_cache_limit_mb() { return at_least_one_mb(env_mb("VELMORA_HTTP_CACHE_LIMIT_MB", 1024.0f)); }

// Without its own variable the cap follows the cache limit: a limit of 200 also caps a download at
// 200 MB.
float http_download_cap_mb() { return at_least_one_mb(env_mb("VELMORA_HTTP_MAX_DOWNLOAD_MB", http_cache_limit_mb())); }

std::uint64_t mb_to_bytes(float mb) {
  const float bytes = mb * 1048576.0f;
  // Converting a float beyond the integer's range is undefined, so large values and infinity are
  // caught first. The literal rounds to 2^64 as a float, hence >=. The caller must pass neither
  // NaN nor a negative size; 1.5 gives 1572864.
  return bytes >= 18446744073709551615.0f ? std::numeric_limits<std::uint64_t>::max()
                                          : static_cast<std::uint64_t>(bytes);
}

std::string download_too_large_error(const std::string& shown_url, float cap_mb) {
  // Whole sizes print without decimals, so 1024 appears as "1024". The upper bound keeps the cast
  // in range and sends infinity to format_mb.
  const std::string mb = std::floor(cap_mb) == cap_mb && cap_mb < 1e15f
                             ? std::to_string(static_cast<std::uint64_t>(cap_mb))
                             : format_mb(cap_mb);
  return "Error: download of '" + shown_url + "' exceeds " + mb + " MB";
}

// Deletes the oldest files first and stops once the total fits. With a limit of 10 MB and files of
// 4, 5 and 6 MB from oldest to newest, 15 drops to 11 and then 6, so two files go.
std::string cmd_cache_cleanup_at(const std::string& dir, std::optional<float> limit_mb_opt) {
  const float limit_mb = limit_mb_opt ? at_least_one_mb(*limit_mb_opt) : http_cache_limit_mb();
  auto files = scan_cache_dir_at(dir);
  if (files.empty()) return "HTTP cache is empty; nothing to clean";
  const std::uint64_t limit_bytes = mb_to_bytes(limit_mb);
  // Swapping the arguments reverses the order; negating newer would return true for equal times
  // and break the sort's rules.
  std::stable_sort(files.begin(), files.end(), [](const CachedFile& a, const CachedFile& b) { return newer(b, a); });
  std::uint64_t total = 0;
  for (auto& f : files) total += f.size;
  std::size_t removed = 0;
  for (auto& f : files) {
    if (total <= limit_bytes) break;
    // A file that cannot be deleted stays in the total, so the loop goes on to newer files to make
    // up for it.
    if (::unlink(f.path.c_str()) == 0) {
      ++removed;
      total = total > f.size ? total - f.size : 0;
    }
  }
  return "OK: cache cleanup removed " + std::to_string(removed) + " files; total " + format_mb(total / kMiB) +
         " MB (limit " + format_mb(limit_mb) + " MB)";
}

void enforce_http_cache_limit_at(const std::string& dir) { (void)cmd_cache_cleanup_at(dir, std::nullopt); }

std::string cmd_cache_cleanup(std::optional<float> limit_mb) {
  auto dir = usable_http_cache_dir();
  if (!dir) return "HTTP cache is empty; nothing to clean";
  return cmd_cache_cleanup_at(*dir, limit_mb);
}

Result<PartialDownload> PartialDownload::create(const std::string& dir, const std::string& final_name) {
  // The name must be a single component, since a slash would lead out of the opened folder.
  if (final_name.find('\0') != std::string::npos || final_name.find('/') != std::string::npos)
    return err(os_error_text(EINVAL));
  auto folder = walk_write_folder(dir.empty() ? "." : dir, false);
  if (!folder) return Err{folder.error()};
  PartialDownload p;
  p.folder_ = std::move(folder.value());
  p.dir_ = dir;
  p.final_ = final_name;
  // Created exclusively: an existing name, a link included, is never opened.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The exclusive create catches any clash; the seed only makes one rare.
    static const unsigned seed = std::random_device{}();
    static std::atomic<unsigned> counter{0};
    // Each attempt takes a new number, so threads of one process do not share a name; the process
    // id separates processes.
    const unsigned n = counter.fetch_add(1);
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".download-%d.%u.%08x", static_cast<int>(::getpid()), n,
                  seed ^ (n * 2654435761u));
    std::string temp = "." + final_name + suffix;
    // Opened relative to the folder handle, as are the later rename and delete, so all of them act
    // on the same folder even if its path changes meanwhile.
    const int fd = ::openat(p.folder_->fd(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      p.fd_ = fd;
      p.temp_ = std::move(temp);
      return p;
    }
    // Only a name clash is worth another attempt; other errors end the call at once.
    if (errno != EEXIST) return err(os_error_text(errno));
  }
  return err(os_error_text(EEXIST));
}

PartialDownload::PartialDownload(PartialDownload&& o) noexcept
    : fd_(o.fd_),
      folder_(std::move(o.folder_)),
      dir_(std::move(o.dir_)),
      temp_(std::move(o.temp_)),
      final_(std::move(o.final_)) {
  // The source must give up both descriptor and name, or its destructor would close the file and
  // delete it under the new owner. A moved-from string need not be empty, hence the clear.
  o.fd_ = -1;
  o.temp_.clear();
}

PartialDownload::~PartialDownload() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty() && folder_) ::unlinkat(folder_->fd(), temp_.c_str(), 0);
}

// Call it once, after the last write. Closing comes first so that a write error reported only by
// close keeps the file from getting its final name. On failure temp_ stays set and the destructor
// deletes the temporary file; on success the rename replaces any file already under the final
// name.
Result<std::string> PartialDownload::commit() {
  int rc = ::close(fd_);
  fd_ = -1;
  if (rc != 0) return err(os_error_text(errno));
  if (::renameat(folder_->fd(), temp_.c_str(), folder_->fd(), final_.c_str()) != 0) return err(os_error_text(errno));
  temp_.clear();
  return join_cache_path(dir_, final_);
}

void PartialDownload::remove_committed() {
  // An empty temp_ and a closed descriptor mark a finished commit; before that, a file already
  // under the final name is left alone.
  if (folder_ && temp_.empty() && fd_ < 0) ::unlinkat(folder_->fd(), final_.c_str(), 0);
}

// Keeps the file's name and replaces a cached file of that name. A rename works only within one
// file system, so a source folder on another one yields an error.
Result<std::string> move_into_cache(const FolderHandle& from, const std::string& name, const FolderHandle& cache,
                                    const std::string& cache_dir) {
  if (::renameat(from->fd(), name.c_str(), cache->fd(), name.c_str()) != 0) return err(os_error_text(errno));
  return join_cache_path(cache_dir, name);
}

}  // namespace velmora
