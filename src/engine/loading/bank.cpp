/*
 * Parses VBANK archives into an index of sounds, keeps the parsed banks in a shared BankList, and
 * words the replies for loading, reloading, unloading, listing and dumping them. A reply function
 * tells a directory from a single file, the matching operation scans or parses, and the list is
 * changed last, so a bank that fails to parse leaves the list as it was. Only the index is held in
 * memory: a sound's bytes are read from the archive on request, by the offset and length stored in
 * its entry. Banks are matched by path through one shared comparison, whichever operation asks.
 */
#include "engine/loading/bank.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "engine/loading/decode.hpp"

namespace velmora {

namespace fs = std::filesystem;

namespace {

// Serves both for reads that hit the end of the file and for stored lengths larger than what is
// left of it.
constexpr const char* kShortRead = "unexpected end of file";

// An empty log function is accepted and the line is dropped, so callers need no check of their
// own.
void put_log(const BankLogFn& log, const std::string& line) {
  if (log) log(line);
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and advances i,
// or -1 (and advances by one byte) for an invalid sequence.
long next_code_point(std::string_view s, std::size_t& i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int len = 0;
  long cp = 0;
  if (c < 0x80) {
    ++i;
    return c;
  } else if (c >= 0xc2 && c <= 0xdf) {
    // Lead bytes 0xc0 and 0xc1 are left out because they could only start an overlong form of an
    // ASCII character.
    len = 2;
    cp = c & 0x1f;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    cp = c & 0x0f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    cp = c & 0x07;
  } else {
    ++i;
    return -1;
  }
  // The sequence must fit before its continuation bytes are read, or b() would index past the end
  // of the view.
  if (i + len > s.size()) {
    ++i;
    return -1;
  }
  for (int k = 1; k < len; ++k) {
    if ((b(i + k) & 0xc0) != 0x80) {
      ++i;
      return -1;
    }
    // Each continuation byte adds six bits: for c3 a9 the lead gives 3, and 3 << 6 | 0x29 makes
    // 0xe9.
    cp = (cp << 6) | (b(i + k) & 0x3f);
  }
  // Refuses what the lead byte alone cannot rule out: overlong forms such as e0 80 80, values
  // above 0x10ffff, and the surrogate range.
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)) {
    ++i;
    return -1;
  }
  i += len;
  return cp;
}

// Expects a code point that is not negative. The replacement character 0xfffd, for example, takes
// the three-byte branch and becomes ef bf bd.
void append_utf8(std::string& out, long cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Byte index of the first invalid UTF-8 sequence, or npos.
std::size_t first_invalid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Saved first because next_code_point moves i even when it fails.
    const std::size_t at = i;
    if (next_code_point(s, i) < 0) return at;
  }
  return std::string_view::npos;
}

// Created once on first use and kept for the life of the process. The result is null if neither
// locale is installed, and unicode_lower then changes ASCII letters only.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    if (!l) l = newlocale(LC_CTYPE_MASK, "en_US.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return loc;
}

// Reads a file by position through a read-ahead buffer.
class BufferedFile {
 public:
  // Takes ownership of the descriptor, which the destructor closes. If fstat fails the size stays
  // 0, so left() reports nothing to read.
  explicit BufferedFile(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~BufferedFile() { ::close(fd_); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Dropping the buffer makes the next read fetch from the new position. A position past the end
  // is accepted here and shows up as a short read later.
  void seek(std::uint64_t pos) {
    pos_ = pos;
    buf_len_ = 0;
    buf_pos_ = 0;
  }
  // Clamped to 0 because the subtraction is unsigned and would wrap for a position past the end.
  std::uint64_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

  // Copies exactly n bytes or fails; on failure dst may already hold the first part. The position
  // advances with each copied piece, so once the buffer is used up it points at the byte that
  // fill() must fetch next. Asking for 0 bytes succeeds without touching the file.
  Result<Unit> read_exact(void* dst, std::size_t n) {
    auto* d = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
      if (buf_pos_ == buf_len_) {
        if (auto r = fill(); !r) return r;
        // A successful fill that brings no bytes means the end of the file.
        if (buf_len_ == 0) return err(kShortRead);
      }
      const std::size_t k = std::min(n, buf_len_ - buf_pos_);
      std::memcpy(d, buf_.data() + buf_pos_, k);
      buf_pos_ += k;
      pos_ += k;
      d += k;
      n -= k;
    }
    return Unit{};
  }

 private:
  Result<Unit> fill() {
    buf_pos_ = 0;
    buf_len_ = 0;
    // Such a position would turn negative when cast to off_t, so it is treated as the end of the
    // file.
    if (pos_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Unit{};
    for (;;) {
      ssize_t r = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
      // A signal may interrupt the read before any data arrives; that is no failure, so it is
      // tried again.
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return err(os_error_text(errno));
      buf_len_ = static_cast<std::size_t>(r);
      return Unit{};
    }
  }

  int fd_;
  std::uint64_t size_ = 0;
  // Position of the next byte to hand out. It runs behind the end of the buffered data, and the
  // descriptor's own offset is not used.
  std::uint64_t pos_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(64 * 1024);
  std::size_t buf_len_ = 0;
  std::size_t buf_pos_ = 0;
};

// Reads little-endian bytes on any host: 02 01 00 00 gives 258. Widening before the shift keeps
// the top byte from overflowing a signed int.
std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t get64(const std::uint8_t* p) { return std::uint64_t(get32(p)) | std::uint64_t(get32(p + 4)) << 32; }

// C file calls stop at the first NUL, so a path containing one would silently name a different
// file.
bool has_nul(const std::string& s) { return s.find('\0') != std::string::npos; }

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Compares the part after the last dot without regard to case, so "a.VBANK" matches. A name that
// is just ".vbank" does not, since a dot in front marks a hidden file, not an extension.
bool has_vbank_extension(const fs::path& p) {
  const std::string name = p.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext.size() != 5) return false;
  for (std::size_t i = 0; i < 5; ++i) {
    if (std::tolower(static_cast<unsigned char>(ext[i])) != "vbank"[i]) return false;
  }
  return true;
}

// Walks the tree depth first and appends matching files to out. Because stat follows symbolic
// links, a link can lead back to a parent; the set of device and inode pairs ends such loops. A
// missing path counts as empty, but an error in a subdirectory ends the whole scan.
Result<Unit> scan_dir(const fs::path& dir, std::vector<std::string>& out, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Unit{};
  if (!seen.insert({st.st_dev, st.st_ino}).second) return Unit{};  // already searched
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return err(os_error_text(ec.value()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return err(os_error_text(ec.value()));
    const fs::path p = it->path();
    struct stat est {};
    if (::stat(p.c_str(), &est) == 0 && S_ISDIR(est.st_mode)) {
      if (auto r = scan_dir(p, out, seen); !r) return r;
    } else if (has_vbank_extension(p)) {
      out.push_back(p.string());
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop can stop on an error
  // that is only noticed here.
  if (ec) return err(os_error_text(ec.value()));
  return Unit{};
}

// The answer describes the list at the time of the read; nothing is held afterwards.
bool any_loaded(const BankList& banks, const std::string& path) {
  return banks.read([&](const std::vector<Bank>& v) {
    return std::any_of(v.begin(), v.end(), [&](const Bank& b) { return same_bank_path(b.path, path); });
  });
}

}  // namespace

// Codes outside 2 to 6 are not rejected but count as Wav.
AudioFormat audio_format_from_code(std::uint8_t code) {
  switch (code) {
    case 2: return AudioFormat::Ogg;
    case 3: return AudioFormat::Mp3;
    case 4: return AudioFormat::Flac;
    case 5: return AudioFormat::Opus;
    case 6: return AudioFormat::VwavOpus;
    default: return AudioFormat::Wav;
  }
}

const char* audio_format_name(AudioFormat f) {
  switch (f) {
    case AudioFormat::Wav: return "Wav";
    case AudioFormat::Ogg: return "Ogg";
    case AudioFormat::Mp3: return "Mp3";
    case AudioFormat::Flac: return "Flac";
    case AudioFormat::Opus: return "Opus";
    case AudioFormat::VwavOpus: return "VwavOpus";
  }
  return "Wav";
}

// Lowercases code point by code point, putting one U+FFFD in place of each byte that starts no
// valid sequence. Sound ids and the text form of bank paths both go through here, so it decides
// which of them count as equal.
std::string unicode_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8_locale();
  std::size_t i = 0;
  while (i < s.size()) {
    long cp = next_code_point(s, i);
    if (cp < 0) {
      append_utf8(out, 0xfffd);
      continue;
    }
    if (cp < 0x80) {
      // ASCII is handled without the locale, so the result is the same where no UTF-8 locale
      // exists.
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    if (loc) cp = static_cast<long>(towlower_l(static_cast<wint_t>(cp), loc));
    append_utf8(out, cp);
  }
  return out;
}

bool is_existing_directory(const std::string& path) {
  if (has_nul(path)) return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// XOR is its own inverse, so the same call applies and removes the key. The key restarts at
// data[0] and repeats: with a 3-byte key, data[4] uses key[1]. The span must therefore begin at
// the first byte of a sound.
void apply_bank_key(std::span<std::uint8_t> data, std::string_view key) {
  if (key.empty()) return;
  const std::size_t k = key.size();
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= static_cast<std::uint8_t>(key[i % k]);
}

// Reads the header and the whole index but no sound data. Any error discards the partly built
// bank.
Result<Bank> parse_bank(const std::string& path, const BankLogFn& log) {
  put_log(log, "parse_bank: opening bank file '" + path + "'");
  auto fd = open_read_only(path);
  if (!fd) return err(fd.error());
  BufferedFile file(*fd);

  // Layout: magic in bytes 0 to 4, version from 5, sound count from 9, index offset from 13 to 20.
  std::uint8_t header[21];
  if (auto r = file.read_exact(header, sizeof header); !r) return err(r.error());
  if (std::memcmp(header, "VBANK", 5) != 0) return err("Invalid bank format: missing VBANK magic");
  const std::uint32_t version = get32(header + 5);
  if (version != 1 && version != 2) return err("Unsupported bank version: " + std::to_string(version));
  const std::uint32_t num_sounds = get32(header + 9);
  const std::uint64_t index_offset = get64(header + 13);

  std::optional<std::string> key;
  if (version == 2) {
    const char* env = std::getenv(kBankKeyEnv);
    // An empty value or one that is not valid UTF-8 is handled like an unset variable.
    if (!env || !*env || first_invalid_utf8(env) != std::string_view::npos) {
      return err("Bank '" + path + "' is encrypted; set " + kBankKeyEnv + " or configure BUILTIN_BANK_KEY");
    }
    key = std::string(env);
  }
  put_log(log, "parse_bank: version=" + std::to_string(version) + ", num_sounds=" + std::to_string(num_sounds) +
                   ", index_offset=" + std::to_string(index_offset) +
                   ", encrypted=" + (version == 2 ? "true" : "false"));

  Bank bank;
  bank.path = path;
  bank.key = std::move(key);
  // This is the count from the header. It can exceed sounds.size(), since entries with equal ids
  // collapse into one.
  bank.num_sounds = num_sounds;
  file.seek(index_offset);
  // Every entry takes at least 27 bytes: never reserve more than the file
  // can hold.
  bank.sounds.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(num_sounds, file.left() / 27)));
  for (std::uint32_t i = 0; i < num_sounds; ++i) {
    std::uint8_t len_bytes[4];
    if (auto r = file.read_exact(len_bytes, 4); !r) return err(r.error());
    const std::uint32_t id_len = get32(len_bytes);
    // Checked before the string is created, so a damaged length cannot cause a huge allocation.
    if (id_len > file.left()) return err(kShortRead);
    std::string id(id_len, '\0');
    if (auto r = file.read_exact(id.data(), id_len); !r) return err(r.error());
    if (auto bad = first_invalid_utf8(id); bad != std::string_view::npos) {
      return err("invalid utf-8 in sound id at byte " + std::to_string(bad));
    }
    // Format 1 byte, offset 8, length 8, then 4 and 2 extra bytes: 23, or 27 with the id length in
    // front.
    std::uint8_t rest[23];
    if (auto r = file.read_exact(rest, sizeof rest); !r) return err(r.error());
    BankEntry e;
    // Ids are stored in lowercase, so "Kick" and "KICK" are the same sound and a lookup needs a
    // lowered id.
    e.id = unicode_lower(id);
    e.format = audio_format_from_code(rest[0]);
    e.offset = get64(rest + 1);
    e.length = get64(rest + 9);
    e.extra_u32 = get32(rest + 17);
    e.extra_u16 = static_cast<std::uint16_t>(rest[21] | rest[22] << 8);
    if (i < 5) {
      put_log(log, "parse_bank: [" + std::to_string(i) + "] id='" + e.id + "', offset=" + std::to_string(e.offset) +
                       ", length=" + std::to_string(e.length) + ", format=" + audio_format_name(e.format));
    }
    // The key is copied first because the entry holding the id is moved in the same call. A later
    // duplicate replaces the earlier one.
    std::string k = e.id;
    bank.sounds.insert_or_assign(std::move(k), std::move(e));
  }
  return bank;
}

// Opens the archive anew for each call, so calls share no file position. The file must still be at
// the bank's path and match the index read at parse time.
Result<std::vector<std::uint8_t>> read_bank_sound(const Bank& bank, const BankEntry& entry) {
  auto fd = open_read_only(bank.path);
  if (!fd) return err(fd.error());
  BufferedFile file(*fd);
  file.seek(entry.offset);
  // Bound the allocation by what the file holds.
  if (entry.length > file.left()) return err(kShortRead);
  std::vector<std::uint8_t> data(static_cast<std::size_t>(entry.length));
  if (auto r = file.read_exact(data.data(), data.size()); !r) return err(r.error());
  if (bank.key) apply_bank_key(data, *bank.key);
  return data;
}

// Parsing happens outside the list's write, so file reading does not take place inside it. A path
// that is already loaded is not looked for: the new bank is appended as a further entry.
Result<Unit> load_bank(BankList& banks, const std::string& path, bool announce, const BankLogFn& log) {
  auto bank = parse_bank(path, log);
  if (!bank) return err(bank.error());
  // Taken now because the bank is moved into the list below.
  const std::uint32_t n = bank->num_sounds;
  banks.write([&](std::vector<Bank>& v) { v.push_back(std::move(*bank)); });
  put_log(log, "load_bank: successfully loaded bank '" + path + "' with " + std::to_string(n) + " sounds");
  if (announce) {
    std::printf("Loaded bank '%s' with %u sounds\n", path.c_str(), n);
    std::fflush(stdout);
  }
  return Unit{};
}

Result<std::uint32_t> reload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (has_nul(path)) return err(os_error_text(EINVAL));
  if (!any_loaded(banks, path)) return err("Bank '" + path + "' is not loaded");
  auto bank = parse_bank(path, log);
  if (!bank) return err(bank.error());
  const std::uint32_t n = bank->num_sounds;
  // Removal and insertion share one write, and only after the new file has parsed. The bank moves
  // to the end of the list, and several entries for the same path become one.
  banks.write([&](std::vector<Bank>& v) {
    std::erase_if(v, [&](const Bank& b) { return same_bank_path(b.path, path); });
    v.push_back(std::move(*bank));
  });
  put_log(log, "reload_bank: reloaded bank '" + path + "' (" + std::to_string(n) + " sounds)");
  std::printf("Reloaded bank '%s' with %u sounds\n", path.c_str(), n);
  std::fflush(stdout);
  return n;
}

std::size_t remove_loaded_bank(BankList& banks, const std::string& path) {
  return banks.write([&](std::vector<Bank>& v) {
    return static_cast<std::size_t>(std::erase_if(v, [&](const Bank& b) { return same_bank_path(b.path, path); }));
  });
}

Result<std::size_t> unload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (has_nul(path)) return err(os_error_text(EINVAL));
  // A path that is no directory need not exist: a bank whose file was deleted can still be
  // unloaded through the text comparison.
  if (!is_existing_directory(path)) {
    const std::size_t n = remove_loaded_bank(banks, path);
    if (n == 0) return err("Bank '" + path + "' is not loaded");
    put_log(log, "unload_bank: removed bank '" + path + "'");
    return n;
  }
  put_log(log, "unload_bank_directory: scanning directory '" + path + "'");
  std::vector<std::string> files;
  if (auto r = find_bank_files(path, files); !r) return err(r.error());
  put_log(log, "unload_bank_directory: found " + std::to_string(files.size()) + " .vbank files");
  std::size_t total = 0;
  // Works from the files now on disk, so a loaded bank is found here only if its file is still in
  // the tree.
  for (const auto& f : files) {
    const std::size_t n = remove_loaded_bank(banks, f);
    if (n > 0) {
      put_log(log, "unload_bank_directory: unloaded '" + f + "'");
      total += n;
    }
  }
  if (total == 0) return err("No loaded banks found in directory '" + path + "'");
  return total;
}

// Two paths match if they resolve to the same file, which covers relative paths and symbolic
// links, or if their text is equal apart from case. Resolution needs both paths to exist;
// otherwise the text decides alone.
bool same_bank_path(const std::string& a, const std::string& b) {
  if (!has_nul(a) && !has_nul(b)) {
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (!ea && !eb && ca == cb) return true;
  }
  return unicode_lower(a) == unicode_lower(b);
}

Result<Unit> find_bank_files(const std::string& dir, std::vector<std::string>& out) {
  if (!is_existing_directory(dir)) return Unit{};
  // A fresh set per call lets the same directory be scanned again later.
  std::set<std::pair<dev_t, ino_t>> seen;
  return scan_dir(fs::path(dir), out, seen);
}

Result<BankDirLoadResult> load_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log) {
  put_log(log, "load_bank_directory: scanning directory '" + dir + "'");
  std::vector<std::string> files;
  if (auto r = find_bank_files(dir, files); !r) return err(r.error());
  put_log(log, "load_bank_directory: found " + std::to_string(files.size()) + " .vbank files");
  BankDirLoadResult res;
  res.found = files.size();
  for (const auto& f : files) {
    if (auto r = load_bank(banks, f, false, log)) {
      put_log(log, "load_bank_directory: loaded '" + f + "'");
      ++res.loaded;
    } else {
      res.failures.push_back("Failed to load '" + f + "': " + r.error());
    }
  }
  // Partial success is still a success: with 3 files and 1 failure the result has loaded 2 and one
  // failure text. It is an error only if every file failed, and an empty directory returns found
  // 0.
  if (!res.failures.empty() && res.loaded == 0) return err("Failed to load any banks: " + join(res.failures, "\n"));
  if (!res.failures.empty()) {
    put_log(log, "load_bank_directory: " + std::to_string(res.failures.size()) +
                     " error(s) loading banks: " + join(res.failures, " | "));
  }
  return res;
}

Result<std::size_t> reload_bank_directory(BankList& banks, const std::string& dir, const BankLogFn& log) {
  put_log(log, "reload_bank_directory: scanning directory '" + dir + "'");
  std::vector<std::string> files;
  if (auto r = find_bank_files(dir, files); !r) return err(r.error());
  put_log(log, "reload_bank_directory: found " + std::to_string(files.size()) + " .vbank files");
  std::size_t count = 0;
  for (const auto& f : files) {
    // Files that are not loaded are passed over, so they are not reported as failed reloads.
    if (!any_loaded(banks, f)) continue;
    if (auto r = reload_bank(banks, f, log)) {
      put_log(log, "reload_bank_directory: reloaded '" + f + "'");
      ++count;
    } else {
      put_log(log, "reload_bank_directory: failed to reload '" + f + "': " + r.error());
      std::fprintf(stderr, "Failed to reload '%s': %s\n", f.c_str(), r.error().c_str());
    }
  }
  if (count == 0) return err("No loaded banks found in directory '" + dir + "'");
  return count;
}

std::string cmd_list_banks(const BankList& banks) {
  return banks.read([](const std::vector<Bank>& v) -> std::string {
    if (v.empty()) return "No banks loaded";
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += '\n';
      // Counts the distinct ids in the index, not the number from the header.
      out += v[i].path + " (" + std::to_string(v[i].sounds.size()) + " sounds)";
    }
    return out;
  });
}

std::string cmd_dump_bank_paths(const BankList& banks, const std::string& path) {
  return banks.read([&](const std::vector<Bank>& v) -> std::string {
    // Returns before the file is opened, so an empty list does not truncate an existing dump.
    if (v.empty()) return "No banks loaded";
    if (has_nul(path)) return "Error: failed to write '" + path + "': " + os_error_text(EINVAL);
    std::string text;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) text += '\n';
      text += v[i].path;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return "Error: failed to write '" + path + "': " + os_error_text(errno);
    std::size_t done = 0;
    // write may accept only part of the text, so the rest is offered again from where it stopped.
    while (done < text.size()) {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved because close can overwrite errno.
        const int e = errno;
        ::close(fd);
        return "Error: failed to write '" + path + "': " + os_error_text(e);
      }
      done += static_cast<std::size_t>(w);
    }
    // Some file systems report a failed write only at close, so success is claimed after it.
    if (::close(fd) != 0) return "Error: failed to write '" + path + "': " + os_error_text(errno);
    return "OK: dumped " + std::to_string(v.size()) + " bank path(s) to '" + path + "'";
  });
}

std::string reply_load_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (is_existing_directory(path)) {
    auto r = load_bank_directory(banks, path, log);
    if (!r) return "Error: failed to load banks from directory '" + path + "': " + r.error();
    // Nothing found is a warning, not an error, and is tested first so that the reply never reads
    // "OK: loaded 0/0".
    if (r->found == 0) return "Warning: no .vbank files found in '" + path + "'";
    if (r->failures.empty()) {
      return "OK: loaded " + std::to_string(r->loaded) + "/" + std::to_string(r->found) + " bank(s) from '" + path +
             "'";
    }
    return "Warning: loaded " + std::to_string(r->loaded) + "/" + std::to_string(r->found) + " bank(s) from '" +
           path + "' but failed to load " + std::to_string(r->failures.size()) + ": " + join(r->failures, "; ");
  }
  if (auto r = load_bank(banks, path, true, log); !r) {
    return "Error: failed to load bank '" + path + "': " + r.error();
  }
  return "OK: loaded bank '" + path + "'";
}

std::string reply_reload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  if (is_existing_directory(path)) {
    auto r = reload_bank_directory(banks, path, log);
    if (!r) return "Error: failed to reload banks from directory '" + path + "': " + r.error();
    return "OK: reloaded " + std::to_string(*r) + " bank(s) from '" + path + "'";
  }
  if (auto r = reload_bank(banks, path, log); !r) return "Error: failed to reload bank '" + path + "': " + r.error();
  return "OK: reloaded bank '" + path + "'";
}

// Files and directories need no separate branches here, because unload_bank tells them apart and
// returns a count for both.
std::string reply_unload_bank(BankList& banks, const std::string& path, const BankLogFn& log) {
  auto r = unload_bank(banks, path, log);
  if (!r) return "Error: failed to unload '" + path + "': " + r.error();
  return "OK: unloaded " + std::to_string(*r) + " " + (*r == 1 ? "bank" : "banks") + " from '" + path + "'";
}

}  // namespace velmora
