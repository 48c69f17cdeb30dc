#pragma once
// The download cache directory: files fetched over HTTP(S) and web-video
// audio downloaded by yt-dlp, named by the 64-bit FNV-1a hash of their
// address. Also the two actions that list and trim it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/replace_file.hpp"
#include "base/result.hpp"

namespace velmora {

std::uint64_t fnv1a64(std::string_view bytes);
// 16 lower-case hexadecimal digits of the address's hash.
std::string download_key(std::string_view address);

// Joins with exactly one '/' between (an empty dir gives the name).
std::string join_cache_path(const std::string& dir, const std::string& name);

// The directory path: VELMORA_HTTP_CACHE when it is (or can be made) a
// directory, else "velmora_http_cache" under TMPDIR (or /tmp). Never fails.
std::string http_cache_dir();
// The same, but the fallback under the temporary directory (which other
// users can write to) is created 0700 and accepted only when it is a real
// directory, not a link, owned by this process's user.
Result<std::string> usable_http_cache_dir();

struct CachedFile {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;
  std::int64_t mtime_nsec = 0;
};

// Regular files of the directory (links not followed, so not listed), in
// directory order; problems give a shorter or empty list.
std::vector<CachedFile> scan_cache_dir_at(const std::string& dir);
std::vector<CachedFile> scan_cache_dir();

std::string cmd_cache_list();
std::string cmd_cache_list_at(const std::string& dir);
// limit_mb: the command's cache_limit_mb; else VELMORA_HTTP_CACHE_LIMIT_MB;
// else 1024.
std::string cmd_cache_cleanup(std::optional<float> limit_mb);
// The same trim with the standing limit, as after every download.
void enforce_http_cache_limit_at(const std::string& dir);

// VELMORA_HTTP_CACHE_LIMIT_MB, else 1024; at least 1.
float http_cache_limit_mb();
// The largest body one HTTP(S) download may bring: VELMORA_HTTP_MAX_DOWNLOAD_MB,
// else the cache limit; at least 1.
float http_download_cap_mb();
std::uint64_t mb_to_bytes(float mb);
// "Error: download of '{address}' exceeds {cap} MB".
std::string download_too_large_error(const std::string& shown_url, float cap_mb);
std::string cmd_cache_cleanup_at(const std::string& dir, std::optional<float> limit_mb);

// A file being downloaded: the cache directory is walked by the write rules
// (base/replace_file.hpp: a link of another user on the way is refused),
// the file is created exclusively (never through a link) in the folder
// reached, under a hidden temporary name, moved to its final name there by
// commit(), removed when dropped uncommitted.
class PartialDownload {
 public:
  static Result<PartialDownload> create(const std::string& dir, const std::string& final_name);
  PartialDownload(PartialDownload&& o) noexcept;
  PartialDownload& operator=(PartialDownload&&) = delete;
  ~PartialDownload();
  int fd() const { return fd_; }
  std::string temp_path() const { return join_cache_path(dir_, temp_); }
  // Flushes, closes and renames; on failure the temporary file is removed.
  Result<std::string> commit();
  // Removes the committed file again (a body that is no audio).
  void remove_committed();

 private:
  PartialDownload() = default;
  int fd_ = -1;
  FolderHandle folder_;
  std::string dir_, temp_, final_;  // temp_ and final_: names in the folder
};

// Moves `name` from one walked folder into another (yt-dlp's finished file
// into the cache); the file's new path.
Result<std::string> move_into_cache(const FolderHandle& from, const std::string& name, const FolderHandle& cache,
                                    const std::string& cache_dir);

}  // namespace velmora
