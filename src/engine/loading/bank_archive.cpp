/*
 * Reads VBANK archives: parse_bank turns the header and index into a Bank, and read_bank_sound
 * later fetches one sound's bytes by the entry found there. Both go through a small buffered
 * reader that owns the descriptor and knows the file size, which is used to check stored lengths
 * before memory is allocated. For version 2 archives the key is taken from the environment at
 * parse time, kept in the Bank, and applied to each sound as it is read; the index itself is read
 * without it.
 */
#include "engine/loading/bank_archive.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "base/little_endian.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {

namespace {

constexpr const char* kShortRead = "unexpected end of file";

// Reads a file by position through a read-ahead buffer.
class BufferedFile {
 public:
  // Owns the descriptor from here on, so the caller must not close it. A failed fstat leaves the
  // size at 0, and length checks based on left() then refuse any non-empty item.
  explicit BufferedFile(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd_, &st) == 0) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~BufferedFile() { ::close(fd_); }
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;

  // Buffered bytes belong to the old position and must go, or the next read would return them.
  void seek(std::uint64_t pos) {
    pos_ = pos;
    buf_len_ = 0;
    buf_pos_ = 0;
  }
  std::uint64_t left() const { return pos_ < size_ ? size_ - pos_ : 0; }

  // Loops because a request may span several buffer loads: 100 KiB needs at least two, as the
  // buffer holds 64 KiB. Failure can leave dst partly written.
  Result<Unit> read_exact(void* dst, std::size_t n) {
    auto* d = static_cast<std::uint8_t*>(dst);
    while (n > 0) {
      if (buf_pos_ == buf_len_) {
        if (auto r = fill(); !r) return r;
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
  // Leaves the buffer empty at the end of the file and still reports success; read_exact turns
  // that into the short-read error.
  Result<Unit> fill() {
    buf_pos_ = 0;
    buf_len_ = 0;
    if (pos_ > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) return Unit{};
    for (;;) {
      ssize_t r = ::pread(fd_, buf_.data(), buf_.size(), static_cast<off_t>(pos_));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return err(os_error_text(errno));
      buf_len_ = static_cast<std::size_t>(r);
      return Unit{};
    }
  }

  int fd_;
  std::uint64_t size_ = 0;
  std::uint64_t pos_ = 0;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(64 * 1024);
  std::size_t buf_len_ = 0;
  std::size_t buf_pos_ = 0;
};

}  // namespace

// Code 1 and unknown codes alike give Wav, so a bank with an unfamiliar code still loads.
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

// Applying the same key twice restores the data. An empty key leaves it unchanged, which also
// keeps the modulo below from dividing by zero.
void apply_bank_key(std::span<std::uint8_t> data, std::string_view key) {
  if (key.empty()) return;
  const std::size_t k = key.size();
  for (std::size_t i = 0; i < data.size(); ++i) data[i] ^= static_cast<std::uint8_t>(key[i % k]);
}

Result<Bank> parse_bank(const std::string& path, const BankLogFn& log) {
  put_bank_log(log, "parse_bank: opening bank file '" + path + "'");
  auto fd = open_read_only(path);
  if (!fd) return err(fd.error());
  BufferedFile file(*fd);

  // The fixed header is 5 bytes of magic, two 32-bit numbers and a 64-bit offset: 5 + 4 + 4 + 8 =
  // 21.
  std::uint8_t header[21];
  if (auto r = file.read_exact(header, sizeof header); !r) return err(r.error());
  if (std::memcmp(header, "VBANK", 5) != 0) return err("Invalid bank format: missing VBANK magic");
  const std::uint32_t version = load_le32(header + 5);
  if (version != 1 && version != 2) return err("Unsupported bank version: " + std::to_string(version));
  const std::uint32_t num_sounds = load_le32(header + 9);
  const std::uint64_t index_offset = load_le64(header + 13);

  std::optional<std::string> key;
  // The key is required before the index is read, so a version 2 bank without one never yields a
  // Bank.
  if (version == 2) {
    const char* env = std::getenv(kBankKeyEnv);
    if (!env || !*env || utf8_first_invalid(env) != std::string_view::npos) {
      return err("Bank '" + path + "' is encrypted; set " + kBankKeyEnv + " or configure BUILTIN_BANK_KEY");
    }
    key = std::string(env);
  }
  put_bank_log(log, "parse_bank: version=" + std::to_string(version) + ", num_sounds=" + std::to_string(num_sounds) +
                        ", index_offset=" + std::to_string(index_offset) +
                        ", encrypted=" + (version == 2 ? "true" : "false"));

  Bank bank;
  bank.path = path;
  bank.key = std::move(key);
  bank.num_sounds = num_sounds;
  // The index may lie anywhere in the file; its entries are then read one after another from
  // there.
  file.seek(index_offset);
  // Every entry takes at least 27 bytes: never reserve more than the file
  // can hold.
  bank.sounds.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(num_sounds, file.left() / 27)));
  for (std::uint32_t i = 0; i < num_sounds; ++i) {
    std::uint8_t len_bytes[4];
    if (auto r = file.read_exact(len_bytes, 4); !r) return err(r.error());
    const std::uint32_t id_len = load_le32(len_bytes);
    // The length comes from the file, so it is compared with the bytes left before the string is
    // sized by it.
    if (id_len > file.left()) return err(kShortRead);
    std::string id(id_len, '\0');
    if (auto r = file.read_exact(id.data(), id_len); !r) return err(r.error());
    if (auto bad = utf8_first_invalid(id); bad != std::string_view::npos) {
      return err("invalid utf-8 in sound id at byte " + std::to_string(bad));
    }
    std::uint8_t rest[23];
    if (auto r = file.read_exact(rest, sizeof rest); !r) return err(r.error());
    BankEntry e;
    // Lowered before it becomes the map key, so ids that differ only in case share one entry and
    // the last one wins.
    e.id = unicode_lower(id);
    e.format = audio_format_from_code(rest[0]);
    e.offset = load_le64(rest + 1);
    e.length = load_le64(rest + 9);
    e.extra_u32 = load_le32(rest + 17);
    e.extra_u16 = static_cast<std::uint16_t>(rest[21] | rest[22] << 8);
    // Only the first five entries are logged, which keeps the log short for large banks.
    if (i < 5) {
      put_bank_log(log, "parse_bank: [" + std::to_string(i) + "] id='" + e.id +
                            "', offset=" + std::to_string(e.offset) + ", length=" + std::to_string(e.length) +
                            ", format=" + audio_format_name(e.format));
    }
    std::string k = e.id;
    bank.sounds.insert_or_assign(std::move(k), std::move(e));
  }
  return bank;
}

// Returns the bytes with the key already applied. The offset is not checked at parse time, so a
// bad entry is noticed only here: past the end, left() is 0 and any non-zero length fails.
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

}  // namespace velmora
