#include "bin/velmora_db/search.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/processors.hpp"
#include "bin/velmora_db/match.hpp"
#include "bin/velmora_db/text.hpp"

namespace velmora::db {

namespace {

std::string system_error_text(int code) {
  return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

velmora::Err read_error(const std::string& path, int code) {
  if (code == ENOENT) return velmora::err("File '" + path + "' not found.");
  return velmora::err("Failed to read '" + path + "': " + system_error_text(code));
}

class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Writes all of data to fd; false with errno set on failure.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The processors the process may run on (its affinity mask, which
// `taskset` narrows), else what the machine has.
unsigned scan_threads() {
  const unsigned allowed = allowed_processor_count();
  return allowed > 0 ? allowed : std::thread::hardware_concurrency();
}

// Checks that part is valid UTF-8 and hands it to scanner (when there is
// one, which checks it as it scans) in runs of about kCheckRun bytes cut
// after line feeds; false at the first run that is not valid (what the
// scanner saw then no longer matters).
constexpr std::size_t kCheckRun = 64 * 1024;
bool check_and_scan(std::string_view part, Scanner* scanner) {
  while (!part.empty()) {
    std::size_t cut = part.size();
    if (cut > kCheckRun) {
      const void* nl = std::memchr(part.data() + kCheckRun - 1, '\n', part.size() - (kCheckRun - 1));
      if (nl != nullptr) cut = static_cast<std::size_t>(static_cast<const char*>(nl) - part.data()) + 1;
    }
    const std::string_view run = part.substr(0, cut);
    if (scanner != nullptr) {
      if (!scanner->feed_checked(run)) return false;
    } else if (!is_valid_utf8(run)) {
      return false;
    }
    part.remove_prefix(cut);
  }
  return true;
}

// A byte buffer that is not zeroed when made or grown: a block of the read
// path touches only the pages that the file fills.
class ReadBuffer {
 public:
  explicit ReadBuffer(std::size_t size) : data_(new char[size]), size_(size) {}
  char* data() { return data_.get(); }
  std::size_t size() const { return size_; }
  // Twice the size, keeping the first `keep` bytes.
  void grow(std::size_t keep) {
    std::unique_ptr<char[]> bigger(new char[size_ * 2]);
    std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    size_ *= 2;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

}  // namespace

velmora::Result<void> read_line_pieces(const std::string& path, const std::function<void(std::string_view)>& fn,
                                       std::size_t buffer_size) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return read_error(path, errno);
  auto invalid = [&] { return velmora::err("Failed to read '" + path + "': stream did not contain valid UTF-8"); };

  // The buffer holds the unfinished last line of what was read so far
  // (carry bytes) followed by newly read bytes; it grows only for a line
  // longer than itself.
  std::vector<char> buf(buffer_size > 0 ? buffer_size : 1);
  std::size_t carry = 0;
  while (true) {
    if (carry == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(file.get(), buf.data() + carry, buf.size() - carry);
    if (n < 0) {
      if (errno == EINTR) continue;
      return read_error(path, errno);
    }
    if (n == 0) break;
    const std::size_t len = carry + static_cast<std::size_t>(n);
    const void* nl = ::memrchr(buf.data() + carry, '\n', static_cast<std::size_t>(n));
    if (nl == nullptr) {
      carry = len;
      continue;
    }
    const std::size_t cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    // A line feed never lies inside a multi-byte sequence, so the text up to
    // it can be checked on its own.
    const std::string_view piece(buf.data(), cut);
    if (!is_valid_utf8(piece)) return invalid();
    fn(piece);
    std::memmove(buf.data(), buf.data() + cut, len - cut);
    carry = len - cut;
  }
  const std::string_view tail(buf.data(), carry);
  if (!is_valid_utf8(tail)) return invalid();
  if (!tail.empty()) fn(tail);
  return {};
}

velmora::Result<std::string> search_file_sequential(const std::string& path, const Query& query) {
  Scanner scanner(query);
  auto read = read_line_pieces(path, [&](std::string_view piece) { scanner.feed(piece); });
  if (!read) return velmora::Err{read.error()};
  return scanner.result();
}

velmora::Result<std::string> search_file(const std::string& path, const Query& query, const BlockScan& how) {
  FileHandle file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return read_error(path, errno);
  // Made once here, before threads share the query.
  (void)query.lowered();
  unsigned threads = how.threads ? how.threads : std::min(8u, std::max(1u, scan_threads()));
  const std::size_t part_min = std::max<std::size_t>(how.parallel_from / 2, 1);

  Scanner scanner(query);
  std::vector<std::string_view> parts;
  std::vector<std::unique_ptr<Scanner>> scanners;
  std::vector<char> valid;
  std::vector<std::thread> pool;
  // Checks and scans one piece of whole lines (the file's last may lack its
  // line feed); false when it is no valid UTF-8.
  auto take_piece = [&](std::string_view piece) {
    // Parts cut after line feeds (never inside a character).
    parts.clear();
    const std::size_t want =
        piece.size() >= how.parallel_from ? std::min<std::size_t>(threads, piece.size() / part_min) : 1;
    std::size_t start = 0;
    for (std::size_t k = 1; k < want && start < piece.size(); ++k) {
      const std::size_t at = std::max(start, piece.size() * k / want);
      const std::size_t nl = piece.find('\n', at);
      if (nl == std::string_view::npos) break;
      parts.push_back(piece.substr(start, nl + 1 - start));
      start = nl + 1;
    }
    if (start < piece.size() || parts.empty()) parts.push_back(piece.substr(start));

    const bool scan = !scanner.matched();
    scanners.clear();
    valid.assign(parts.size(), 0);
    for (std::size_t k = 0; k < parts.size(); ++k)
      scanners.push_back(scan ? std::make_unique<Scanner>(query) : nullptr);
    auto work = [&](std::size_t k) { valid[k] = check_and_scan(parts[k], scanners[k].get()) ? 1 : 0; };
    pool.clear();
    for (std::size_t k = 1; k < parts.size(); ++k) pool.emplace_back(work, k);
    work(0);
    for (auto& t : pool) t.join();
    for (std::size_t k = 0; k < parts.size(); ++k) {
      if (!valid[k]) return false;
      if (scanners[k]) scanner.follow_with(*scanners[k]);
    }
    return true;
  };
  auto invalid = [&] { return velmora::err("Failed to read '" + path + "': stream did not contain valid UTF-8"); };

  // A regular file is mapped and taken in blocks straight from the page
  // cache; whatever cannot be mapped is read.
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.get(), 0);
    if (map != MAP_FAILED) {
      ::madvise(map, size, MADV_SEQUENTIAL | MADV_WILLNEED);
      const std::string_view text(static_cast<const char*>(map), size);
      bool ok = true;
      std::size_t pos = 0;
      while (ok && pos < size) {
        std::size_t end = std::min(size, pos + std::max<std::size_t>(how.block_size, 1));
        if (end < size) {
          const std::size_t nl = text.find('\n', end - 1);
          end = nl == std::string_view::npos ? size : nl + 1;
        }
        ok = take_piece(text.substr(pos, end - pos));
        pos = end;
      }
      ::munmap(map, size);
      if (!ok) return invalid();
      return scanner.result();
    }
  }

  ReadBuffer buf(std::max<std::size_t>(how.block_size, 1));
  std::size_t filled = 0;
  bool eof = false;
  while (!eof) {
    while (filled < buf.size()) {
      const ssize_t n = ::read(file.get(), buf.data() + filled, buf.size() - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return read_error(path, errno);
      }
      if (n == 0) {
        eof = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    std::size_t cut = filled;
    if (!eof) {
      const void* nl = ::memrchr(buf.data(), '\n', filled);
      if (nl == nullptr) {  // one line longer than the block
        buf.grow(filled);
        continue;
      }
      cut = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data()) + 1;
    }
    if (!take_piece(std::string_view(buf.data(), cut))) return invalid();
    std::memmove(buf.data(), buf.data() + cut, filled - cut);
    filled -= cut;
  }
  return scanner.result();
}

RunOutput run_search(const Args& args) {
  const Query query(args.search_string, args.strict);
  auto found = search_file(args.filename, query);
  if (!found) return RunOutput{1, "", found.error() + "\n"};
  return RunOutput{0, *found + "\n", ""};
}

int search_main(int argc, char** argv) {
  // A closed reader of standard output is reported below rather than ending
  // the process silently.
  std::signal(SIGPIPE, SIG_IGN);
  const Args args = parse_search_args(argc, argv);
  const RunOutput r = run_search(args);
  if (!r.err.empty()) write_all(STDERR_FILENO, r.err);
  if (!r.out.empty() && !write_all(STDOUT_FILENO, r.out)) {
    const int code = errno;
    write_all(STDERR_FILENO, "Error: cannot write the result: " + system_error_text(code) + "\n");
    return 1;
  }
  return r.status;
}

}  // namespace velmora::db
