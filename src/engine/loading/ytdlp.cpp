/*
 * Fetches the audio of a web video with the external yt-dlp program, and decides which per-request
 * program and arguments are let through. Unless a section limit is set, a download first looks for
 * an earlier file under a stem derived from the address. Otherwise yt-dlp runs once per attempt,
 * each time writing into a fresh hidden directory inside the cache folder. A finished file is
 * moved from there into the cache and decoded from its final path. One lookup by stem serves both
 * the cache and the attempt directory, because yt-dlp chooses the file extension itself.
 */
#include "engine/loading/ytdlp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "base/duration.hpp"
#include "base/text.hpp"
#include "engine/loading/child_process.hpp"
#include "engine/loading/decode.hpp"
#include "engine/loading/download_cache.hpp"

namespace velmora {

namespace {

constexpr std::string_view kHosts[] = {"youtube.com", "www.youtube.com", "m.youtube.com", "music.youtube.com",
                                       "youtu.be"};

bool is_ordinary_name(std::string_view n) { return !n.empty() && n != "." && n != ".."; }

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Blank lines stay in the result as empty strings, so callers skip them: "a\r\n\nb" gives "a", ""
// and "b". A final newline adds no extra entry.
std::vector<std::string> trimmed_lines(const std::string& raw) {
  std::vector<std::string> out;
  std::string text = utf8_lossy(raw);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string_view line(text.data() + i, j - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(trim_unicode_ws(line));
    i = j + 1;
  }
  return out;
}

// The outer std::string copies the trimmed view before the temporary from utf8_lossy is destroyed.
std::string trimmed(const std::string& raw) { return std::string(trim_unicode_ws(utf8_lossy(raw))); }

// Waits in slices of at most 20 ms, so a raised flag ends the wait early. With a null flag the
// whole time is slept.
void sleep_unless(std::chrono::milliseconds d, const std::atomic<bool>* abandoned) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (abandoned && abandoned->load()) return;
    std::this_thread::sleep_for(
        std::min<std::chrono::nanoseconds>(std::chrono::milliseconds(20), end - std::chrono::steady_clock::now()));
  }
}

// A private directory for one attempt, made in the walked cache folder;
// removed with all it holds.
class AttemptDir {
 public:
  // Success shows only in path(): it stays empty when no directory could be made, and the caller
  // must test it before using folder().
  AttemptDir(const FolderHandle& cache, const std::string& cache_dir, const std::string& stem) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
      const std::string name = "." + stem + ".attempt-" + std::to_string(::getpid()) + "-" +
                               std::to_string(counter.fetch_add(1)) + "-" + std::to_string(std::random_device{}());
      // Created relative to the open cache descriptor, so it lands in the folder that was walked
      // even if the path now leads elsewhere. A name already taken leads to another try, while any
      // other error gives up.
      if (::mkdirat(cache->fd(), name.c_str(), 0700) != 0) {
        if (errno == EEXIST) continue;
        return;
      }
      // The handle is a location only, for later calls relative to it; O_NOFOLLOW refuses a
      // symbolic link put in the directory's place.
      const int fd = ::openat(cache->fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        ::unlinkat(cache->fd(), name.c_str(), AT_REMOVEDIR);
        return;
      }
      folder_ = std::make_shared<const WalkedFolder>(fd);
      // Set last, since a non-empty path ends the loop and tells the destructor there is something
      // to remove.
      path_ = join_cache_path(cache_dir, name);
    }
  }
  ~AttemptDir() {
    if (path_.empty()) return;
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  const FolderHandle& folder() const { return folder_; }

 private:
  std::string path_;
  FolderHandle folder_;
};

Result<DecodedAudio> decode_download(const std::string& path) { return decode_audio_path(path); }

}  // namespace

bool is_youtube_url(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  for (std::string_view scheme : {"http://", "https://"}) {
    if (lower.rfind(scheme, 0) != 0) continue;
    std::string_view rest = std::string_view(lower).substr(scheme.size());
    for (auto h : kHosts)
      if (rest.size() > h.size() && rest.substr(0, h.size()) == h && rest[h.size()] == '/') return true;
  }
  return false;
}

// Splits the stem path at its last slash: "/c/k_yt" gives the name "k_yt" and the parent "/c". A
// path without a slash is searched for in the current directory.
std::optional<std::string> find_cached_download(const std::string& stem_path) {
  const auto slash = stem_path.rfind('/');
  const std::string name = slash == std::string::npos ? stem_path : stem_path.substr(slash + 1);
  if (!is_ordinary_name(name)) return std::nullopt;
  if (stem_path.find('\0') != std::string::npos) return std::nullopt;
  // The dot belongs to the prefix, so a search for "k_yt" does not pick up "k_yt2.m4a".
  const std::string prefix = utf8_lossy(name) + ".";
  std::string parent;
  if (slash == std::string::npos)
    parent = "";
  else
    parent = slash == 0 ? "/" : stem_path.substr(0, slash);
  for (auto ext : kDownloadExtensions) {
    std::string p = stem_path + "." + std::string(ext);
    struct stat st {};
    // lstat does not follow links, so even a dangling symbolic link counts as a hit here, unlike
    // in the directory scan below.
    if (::lstat(p.c_str(), &st) == 0) return p;
  }
  DIR* d = ::opendir(parent.empty() ? "." : parent.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // A ".part" name is yt-dlp's unfinished output and must not pass for a result.
    if (!is_valid_utf8(n) || n.rfind(prefix, 0) != 0 || ends_with(n, ".part")) continue;
    std::string p = parent.empty() ? n : join_cache_path(parent, n);
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found = p;
    break;
  }
  ::closedir(d);
  return found;
}

std::vector<std::string> ytdlp_download_argv(const YtdlpSettings& s, const std::string& output_template,
                                             const std::string& address) {
  std::vector<std::string> a = {s.bin, "--no-playlist", "-f", s.format, "--max-downloads", "1", "-o", output_template};
  for (auto& x : s.extra_args) a.push_back(x);
  a.push_back(address);
  if (s.max_seconds) {
    a.push_back("--download-sections");
    // A limit of 30 gives "*0-30", the section from the start to second 30.
    a.push_back("*0-" + std::to_string(*s.max_seconds));
  }
  return a;
}

// Failures of the yt-dlp run are kept in last_error and retried. Failures on this side, such as an
// unusable cache folder or a failed move, return at once.
Result<DecodedAudio> download_web_audio(const std::string& source, const YtdlpSettings& s, const YtdlpLogFn& log,
                                        const std::atomic<bool>* abandoned) {
  auto say = [&](const std::string& m) {
    if (log) log(m);
  };
  // The masked form is for messages only; yt-dlp and the cache key get the address as it came.
  const std::string shown = mask_url_userinfo(source);
  say("load_audio_blocking: fetching YouTube audio via yt-dlp '" + shown + "'");
  auto dir_r = usable_http_cache_dir();
  if (!dir_r) return err(dir_r.error());
  const std::string dir = *dir_r;
  // The cache folder, walked by the write rules: yt-dlp's file is moved
  // into the folder reached.
  auto cache = walk_write_folder(dir.empty() ? "." : dir, false);
  if (!cache) return err(cache.error());
  const std::string stem = download_key(source) + "_yt";
  const std::string stem_path = join_cache_path(dir, stem);
  if (!s.max_seconds) {
    if (auto f = find_cached_download(stem_path)) return decode_download(*f);
  }
  std::optional<std::string> last_error;
  // Counts the retries after the first attempt: 0 runs yt-dlp once, 2 up to three times.
  const std::uint64_t attempts_minus_one = s.retries;
  for (std::uint64_t n = 0;; ++n) {
    if (n >= 1) {
      if (abandoned && abandoned->load()) break;
      say("yt-dlp retry " + std::to_string(n) + " for " + shown + " (format: " + s.format + ")");
      // The pause grows linearly, 250 ms before the first retry and 500 ms before the second. The
      // flag is tested again afterwards because it may be what ended the pause.
      sleep_unless(std::chrono::milliseconds(250) * static_cast<std::int64_t>(std::min<std::uint64_t>(n, 1u << 20)),
                   abandoned);
      if (abandoned && abandoned->load()) break;
    }
    const std::uint64_t ms = std::min(s.timeout_ms, kMaxYtdlpAttemptMs);
    const auto deadline = std::chrono::steady_clock::now() + millis_to_duration(ms);
    // Lives for one pass of the loop, so its files are gone before the next attempt, and on each
    // return path too.
    AttemptDir attempt(*cache, dir, stem);
    if (attempt.path().empty()) return err("cannot create a download directory in '" + dir + "'");
    const std::string attempt_stem = join_cache_path(attempt.path(), stem);
    // yt-dlp replaces %(ext)s with the extension of the format it fetched.
    auto argv = ytdlp_download_argv(s, attempt_stem + ".%(ext)s", source);
    auto ran = run_child_collect(argv, deadline);
    if (!ran) return err(ran.error());
    if (ran->end == ChildRun::End::NotStarted) {
      last_error = "Failed to run yt-dlp (set VELMORA_YTDLP_BIN to override): " + ran->start_error;
    } else if (ran->end != ChildRun::End::Exited) {
      last_error = "yt-dlp timed out after " + std::to_string(s.timeout_ms) + "ms";
    } else {
      const auto err_lines = trimmed_lines(ran->err);
      const auto out_lines = trimmed_lines(ran->out);
      for (auto& l : err_lines)
        if (!l.empty()) say("yt-dlp stderr: " + l);
      for (auto& l : out_lines)
        if (!l.empty()) say("yt-dlp stdout: " + l);
      std::optional<std::string> detail;
      // The last non-empty stderr line is taken as the summary; stdout is consulted only when
      // stderr has none.
      for (auto it = err_lines.rbegin(); it != err_lines.rend() && !detail; ++it)
        if (!it->empty()) detail = *it;
      for (auto it = out_lines.rbegin(); it != out_lines.rend() && !detail; ++it)
        if (!it->empty()) detail = *it;
      if (detail) say("yt-dlp: " + *detail);
      const int st = ran->wait_status;
      if (WIFEXITED(st) && WEXITSTATUS(st) == 0) {
        if (auto f = find_cached_download(attempt_stem)) {
          const std::string name = f->substr(f->rfind('/') + 1);
          // Must happen while the attempt directory still exists, as its destructor deletes
          // whatever was not moved out.
          auto moved = move_into_cache(attempt.folder(), name, *cache, dir);
          if (!moved) return err(moved.error());
          return decode_download(*moved);
        }
        last_error = "yt-dlp completed but no output file was found";
      } else {
        const std::string e = trimmed(ran->err), o = trimmed(ran->out);
        last_error = "yt-dlp failed (status " + process_status_text(st) + "): " + e +
                     (!e.empty() && !o.empty() ? " | " : "") + o;
      }
    }
    if (n >= attempts_minus_one) break;
  }
  if (last_error) return err(*last_error);
  return err("yt-dlp failed with an unknown error");
}

Result<Unit> check_ytdlp_overrides(const YtdlpSettings& engine_settings, const YtdlpOverrides& o) {
  if (o.bin && *o.bin != engine_settings.bin) {
    bool allowed = false;
    if (const char* list = std::getenv("VELMORA_YTDLP_BIN_ALLOW")) {
      std::string_view l = list;
      std::size_t i = 0;
      // Compares whole entries exactly, with no path lookup or pattern. Empty entries, as in
      // "a::b", are ignored, and i passes the end after the last entry, which stops the loop.
      while (i <= l.size() && !allowed) {
        std::size_t j = l.find(':', i);
        if (j == std::string_view::npos) j = l.size();
        std::string_view item = l.substr(i, j - i);
        if (!item.empty() && item == *o.bin) allowed = true;
        i = j + 1;
      }
    }
    if (!allowed) return err("ytdlp_bin override not allowed");
  }
  // The presence of the override is what counts, so even an empty argument list needs the switch.
  if (o.extra_args) {
    const char* v = std::getenv("VELMORA_YTDLP_ALLOW_REQUEST_ARGS");
    if (!v || std::string_view(v) != "1") return err("ytdlp_extra_args override not allowed");
  }
  return Unit{};
}

}  // namespace velmora
