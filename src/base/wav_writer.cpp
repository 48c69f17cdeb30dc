/*
 * Produces WAV files from samples, buffering them behind a 44- or 68-byte header. A WavWriter
 * comes from create() or on_descriptor(), whose start() puts the header in the buffer; each write
 * then passes through reserve(), which checks state and size limit and flushes when the buffer is
 * full. data_bytes_ counts accepted sample bytes while sizes_in_header_ holds what the header
 * claims, and checkpoint() and finalize() patch the header when the two differ. The first write
 * error is kept in failed_ and refuses later writes. A descriptor of -1 marks a writer that is
 * finalised or moved from.
 */
#include "base/wav_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <utility>

#include "base/little_endian.hpp"
#include "base/replace_file.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

constexpr std::uint16_t kFormatPcm = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;
// The tail of the KSDATAFORMAT_SUBTYPE GUIDs after their format code.
constexpr std::uint8_t kSubformatTail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                             0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Auto picks the plain header just for 16-bit integer samples in at most two channels; six
// channels of 16 bits, or any float format, get the extensible one.
bool extensible(const WavSpec& s) {
  switch (s.header) {
    case WavHeader::Plain: return false;
    case WavHeader::Extensible: return true;
    case WavHeader::Auto: break;
  }
  return !(s.kind == WavSampleKind::Int && s.bits == 16 && s.channels <= 2);
}

// Sets one bit per channel from the lowest up: 2 channels give 0x3, 6 give 0x3F. From 32 channels
// on the shift would be undefined, so the mask is 0, which assigns no speakers.
std::uint32_t channel_mask(std::uint16_t channels) {
  if (channels == 1) return 0x4;  // front centre
  if (channels >= 32) return 0;
  return (1u << channels) - 1;  // the first speaker positions in order
}

// Fills `h`, which must have room for 68 bytes, and returns the length used. The data size is
// always the last four bytes, which checkpoint() and finalize() rely on. For 100 frames of plain
// 16-bit stereo the block is 4, the data size 400 and the RIFF size 436.
std::size_t header_image(const WavSpec& s, std::uint32_t data_bytes, std::uint8_t* h) {
  const bool ext = extensible(s);
  const std::size_t total = ext ? 68 : 44;
  const std::uint16_t block = static_cast<std::uint16_t>(wav_frame_bytes(s));
  const std::uint16_t container_bits = static_cast<std::uint16_t>(block / (s.channels ? s.channels : 1) * 8);
  std::memcpy(h, "RIFF", 4);
  // The RIFF size counts the pad byte that follows odd-sized data.
  store_le32(h + 4, static_cast<std::uint32_t>(total - 8 + data_bytes + (data_bytes & 1)));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  store_le32(h + 16, ext ? 40 : 16);
  const std::uint16_t code = s.kind == WavSampleKind::Float ? kFormatFloat : kFormatPcm;
  store_le16(h + 20, ext ? kFormatExtensible : code);
  store_le16(h + 22, s.channels);
  store_le32(h + 24, s.sample_rate);
  store_le32(h + 28, s.sample_rate * block);
  store_le16(h + 32, block);
  store_le16(h + 34, container_bits);
  std::size_t at = 36;
  if (ext) {
    // Size of the extension that follows: 2 bytes of valid bits, 4 of channel mask and 16 of GUID
    // make 22. With the 16 basic bytes and this 2-byte field the chunk is 40 long, so "data"
    // starts at 20 + 40 = 60.
    store_le16(h + 36, 22);
    store_le16(h + 38, s.bits);
    store_le32(h + 40, channel_mask(s.channels));
    store_le16(h + 44, code);
    std::memcpy(h + 46, kSubformatTail, sizeof kSubformatTail);
    at = 60;
  }
  std::memcpy(h + at, "data", 4);
  store_le32(h + at + 4, data_bytes);
  return total;
}

// Continues after short writes and signals. pwrite leaves the file offset alone, so samples
// written after a header patch still go to the end.
Result<void> pwrite_all(int fd, const std::uint8_t* p, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return err(os_error_text(errno));
    }
    p += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

}  // namespace

// Any depth other than 16 or 24 yields 32-bit float.
WavSpec render_wav_spec(std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bit_depth) {
  WavSpec s;
  s.channels = channels;
  s.sample_rate = sample_rate;
  if (bit_depth == 16 || bit_depth == 24) {
    s.bits = bit_depth;
    s.kind = WavSampleKind::Int;
  } else {
    s.bits = 32;
    s.kind = WavSampleKind::Float;
  }
  s.header = bit_depth == 16 ? WavHeader::Plain : WavHeader::Extensible;
  return s;
}

std::vector<std::uint8_t> wav_header_image(const WavSpec& spec, std::uint32_t data_bytes) {
  std::uint8_t h[68];
  const std::size_t n = header_image(spec, data_bytes, h);
  return std::vector<std::uint8_t>(h, h + n);
}

// Has to agree with the length header_image returns, since the size patches are placed by it.
std::size_t wav_header_bytes(const WavSpec& spec) { return extensible(spec) ? 68 : 44; }

std::uint32_t wav_frame_bytes(const WavSpec& spec) {
  const std::uint32_t bytes = spec.kind == WavSampleKind::Float ? 4 : (spec.bits + 7) / 8;
  return bytes * spec.channels;
}

std::uint64_t wav_max_data_bytes(const WavSpec& spec) {
  // The 32-bit RIFF size also covers the header less its first 8 bytes. A plain header leaves
  // 4294967295 - 36 = 4294967259, rounded down to 4294967258 so that an odd data size below the
  // limit still has room for its pad byte.
  return (0xFFFFFFFFull - (wav_header_bytes(spec) - 8)) & ~std::uint64_t{1};
}

bool wav_frames_fit(const WavSpec& spec, std::uint64_t frames) {
  const std::uint32_t fb = wav_frame_bytes(spec);
  // A spec without channels has a frame size of 0; letting it pass avoids the division, and
  // start() refuses it later.
  return fb == 0 || frames <= wav_max_data_bytes(spec) / fb;
}

std::int16_t wav_i16_from_float(float x) {
  if (std::isnan(x)) return 0;
  // Clamped before the cast, as converting an out-of-range float to an integer is undefined. The
  // cast drops the fraction: 0.5 gives 16383.5 and then 16383, and -1.0 gives -32767.
  float v = x * 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  if (v > 32767.0f) v = 32767.0f;
  return static_cast<std::int16_t>(v);
}

std::int32_t wav_i24_from_float(float x) {
  if (std::isnan(x)) return 0;
  // Both limits are exactly representable as float, so the clamped value fits 24 bits.
  float v = x * 8388607.0f;
  if (v < -8388608.0f) v = -8388608.0f;
  if (v > 8388607.0f) v = 8388607.0f;
  return static_cast<std::int32_t>(v);
}

WavWriter::WavWriter(int fd, bool owns, const WavSpec& spec)
    : fd_(fd), owns_(owns), spec_(spec), header_bytes_(wav_header_bytes(spec)) {}

// The source is left with descriptor -1 and an empty buffer, so its destructor neither writes nor
// closes anything.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      owns_(o.owns_),
      spec_(o.spec_),
      header_bytes_(o.header_bytes_),
      data_bytes_(o.data_bytes_),
      sizes_in_header_(o.sizes_in_header_),
      buf_(o.buf_),
      used_(std::exchange(o.used_, 0)),
      failed_(std::move(o.failed_)) {}

WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    // The file held so far is completed before its descriptor is overwritten; its result is
    // dropped.
    if (fd_ >= 0) (void)finalize();
    fd_ = std::exchange(o.fd_, -1);
    owns_ = o.owns_;
    spec_ = o.spec_;
    header_bytes_ = o.header_bytes_;
    data_bytes_ = o.data_bytes_;
    sizes_in_header_ = o.sizes_in_header_;
    buf_ = o.buf_;
    used_ = std::exchange(o.used_, 0);
    failed_ = std::move(o.failed_);
  }
  return *this;
}

WavWriter::~WavWriter() {
  // An error here is lost, so a caller who needs to know that the last bytes were written calls
  // finalize() itself.
  if (fd_ >= 0) (void)finalize();
}

Result<WavWriter> WavWriter::create(const std::string& path, const WavSpec& spec,
                                    std::optional<std::uint64_t> frames_hint) {
  if (path.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
  // Checked before opening, because O_TRUNC would already have emptied an existing file.
  if (frames_hint && !wav_frames_fit(spec, *frames_hint)) return err(kWavTooLarge);
  auto fd = open_write_target(path, O_CREAT | O_TRUNC);
  if (!fd) return Err{fd.error()};
  WavWriter w(*fd, true, spec);
  auto r = w.start(frames_hint);
  if (!r) return Err{r.error()};
  return w;
}

// Writes through a ReplacingFile and commits after finalize() has succeeded. Frames beyond what
// the format can hold are left out.
Result<void> write_float_wav(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate) {
  const WavSpec spec{2, rate, 32, WavSampleKind::Float, WavHeader::Plain};
  const std::uint64_t fit = std::min<std::uint64_t>(frames, wav_max_data_bytes(spec) / wav_frame_bytes(spec));
  auto file = ReplacingFile::open(path);
  if (!file) return Err{file.error()};
  // The exact frame count makes the first header correct already. The writer does not own the
  // descriptor, so finalize() leaves it open for commit().
  auto w = WavWriter::on_descriptor(file->fd(), spec, fit);
  if (!w) return Err{w.error()};
  if (auto r = w->write_floats(lr, static_cast<std::size_t>(2 * fit)); !r) return r;
  if (auto r = w->finalize(); !r) return r;
  return file->commit();  // a failure above leaves `file` to remove its temporary file
}

Result<WavWriter> WavWriter::on_descriptor(int fd, const WavSpec& spec, std::optional<std::uint64_t> frames_hint) {
  if (fd < 0) return err(os_error_text(EBADF));
  WavWriter w(fd, false, spec);
  if (frames_hint && !wav_frames_fit(spec, *frames_hint)) {
    // Detaches the descriptor so the destructor does not finalise it.
    w.fd_ = -1;
    return err(kWavTooLarge);
  }
  auto r = w.start(frames_hint);
  if (!r) return Err{r.error()};
  return w;
}

Result<void> WavWriter::start(std::optional<std::uint64_t> frames_hint) {
  if (spec_.channels == 0) return err("WAV file needs at least one channel");
  const bool int_ok = spec_.kind == WavSampleKind::Int && (spec_.bits == 16 || spec_.bits == 24);
  const bool float_ok = spec_.kind == WavSampleKind::Float && spec_.bits == 32;
  if (!int_ok && !float_ok) return err("unsupported WAV sample format");
  // Without a hint the header starts with a data size of 0 and is patched later; callers have
  // checked that a hint fits, so the narrowing below loses nothing.
  const std::uint64_t data = frames_hint ? *frames_hint * wav_frame_bytes(spec_) : 0;
  std::uint8_t h[68];
  const std::size_t n = header_image(spec_, static_cast<std::uint32_t>(data), h);
  put(h, n);
  sizes_in_header_ = data;
  return {};
}

// Does no bounds check: the caller must have made room, through reserve() or, for the header, by
// starting with an empty buffer.
void WavWriter::put(const void* bytes, std::size_t n) {
  std::memcpy(buf_.data() + used_, bytes, n);
  used_ += n;
}

Result<void> WavWriter::flush() {
  if (used_ == 0) return {};
  auto r = write_all_bytes(fd_, buf_.data(), used_);
  // Emptied even after a failure, so the same bytes are not written twice; failed_ then blocks
  // further samples.
  used_ = 0;
  if (!r) failed_ = r.error();
  return r;
}

// Must come before each put() of sample data. The limit is tested before flushing, so a refused
// sample changes nothing.
Result<void> WavWriter::reserve(std::size_t bytes) {
  if (fd_ < 0) return err("WAV file already finalised");
  if (failed_) return err(*failed_);
  if (data_bytes_ + bytes > wav_max_data_bytes(spec_)) return err(kWavTooLarge);
  if (used_ + bytes > buf_.size()) return flush();
  return {};
}

// Appends two bytes whatever the spec says, so the caller must pick the write call that matches
// the sample format.
Result<void> WavWriter::write_i16(std::int16_t v) {
  if (auto r = reserve(2); !r) return r;
  std::uint8_t b[2];
  store_le16(b, static_cast<std::uint16_t>(v));
  put(b, 2);
  data_bytes_ += 2;
  return {};
}

Result<void> WavWriter::write_i24(std::int32_t v) {
  if (auto r = reserve(3); !r) return r;
  const std::uint32_t u = static_cast<std::uint32_t>(v);
  std::uint8_t b[3];
  store_le24(b, u);
  put(b, 3);
  data_bytes_ += 3;
  return {};
}

Result<void> WavWriter::write_f32(float v) {
  if (auto r = reserve(4); !r) return r;
  std::uint32_t u;
  // Copies the bit pattern; a cast would convert the number instead.
  std::memcpy(&u, &v, 4);
  std::uint8_t b[4];
  store_le32(b, u);
  put(b, 4);
  data_bytes_ += 4;
  return {};
}

Result<void> WavWriter::write_floats(const float* s, std::size_t count) {
  const std::size_t width = spec_.kind == WavSampleKind::Float ? 4 : spec_.bits / 8;
  if (count > 0 && data_bytes_ + static_cast<std::uint64_t>(count) * width > wav_max_data_bytes(spec_)) {
    // Up to the limit, then the refusal, as sample by sample would give.
    const std::size_t fits = static_cast<std::size_t>((wav_max_data_bytes(spec_) - data_bytes_) / width);
    // The nested call cannot come back here, because `fits` samples stay within the limit.
    if (auto r = write_floats(s, fits); !r) return r;
    return err(kWavTooLarge);
  }
  // Whole runs of samples converted straight into the buffer.
  while (count > 0) {
    if (auto r = reserve(width); !r) return r;
    // reserve() left room for at least one sample, so `n` is at least 1 and the loop advances.
    const std::size_t n = std::min(count, (buf_.size() - used_) / width);
    std::uint8_t* out = buf_.data() + used_;
    if (spec_.kind == WavSampleKind::Float) {
      for (std::size_t i = 0; i < n; ++i) {
        std::uint32_t u;
        std::memcpy(&u, s + i, 4);
        store_le32(out + 4 * i, u);
      }
    } else if (width == 2) {
      for (std::size_t i = 0; i < n; ++i) store_le16(out + 2 * i, static_cast<std::uint16_t>(wav_i16_from_float(s[i])));
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<std::uint32_t>(wav_i24_from_float(s[i]));
        store_le24(out + 3 * i, u);
      }
    }
    used_ += n * width;
    data_bytes_ += n * width;
    s += n;
    count -= n;
  }
  return {};
}

std::uint64_t WavWriter::frames_written() const {
  const std::uint32_t fb = wav_frame_bytes(spec_);
  // Division rounds down, so an incomplete last frame is not counted.
  return fb ? data_bytes_ / fb : 0;
}

Result<void> WavWriter::checkpoint() {
  if (fd_ < 0) return err("WAV file already finalised");
  if (failed_) return err(*failed_);
  // Samples go out before the sizes, so the header does not claim data still in the buffer.
  if (auto r = flush(); !r) return r;
  if (sizes_in_header_ == data_bytes_) return {};
  std::uint8_t h[68];
  header_image(spec_, static_cast<std::uint32_t>(data_bytes_), h);
  Result<void> out = pwrite_all(fd_, h + 4, 4, 4);
  if (out.ok()) out = pwrite_all(fd_, h + header_bytes_ - 4, 4, static_cast<off_t>(header_bytes_ - 4));
  if (!out.ok()) {
    // A pipe or a device has no header to go back to.
    if (::lseek(fd_, 0, SEEK_CUR) < 0 && errno == ESPIPE) return {};
    failed_ = out.error();
    return out;
  }
  sizes_in_header_ = data_bytes_;
  return {};
}

Result<void> WavWriter::finalize() {
  // A repeated call writes nothing and reports the stored error, if there is one.
  if (fd_ < 0) return failed_ ? Result<void>(err(*failed_)) : Result<void>();
  Result<void> out;
  if (failed_) out = err(*failed_);
  if (out.ok()) out = flush();
  // An odd data size gets the pad byte RIFF chunks require.
  if (out.ok() && (data_bytes_ & 1)) {
    const std::uint8_t zero = 0;
    out = write_all_bytes(fd_, &zero, 1);
  }
  // Skipped when the hint was exact or a checkpoint already wrote the final sizes. The pad byte is
  // not part of data_bytes_.
  if (out.ok() && sizes_in_header_ != data_bytes_) {
    std::uint8_t h[68];
    header_image(spec_, static_cast<std::uint32_t>(data_bytes_), h);
    out = pwrite_all(fd_, h + 4, 4, 4);
    if (out.ok()) out = pwrite_all(fd_, h + header_bytes_ - 4, 4, static_cast<off_t>(header_bytes_ - 4));
  }
  // An owned descriptor is closed even after an earlier error, and that earlier error is the one
  // reported.
  if (owns_ && ::close(fd_) != 0 && out.ok()) out = err(os_error_text(errno));
  fd_ = -1;
  if (!out.ok() && !failed_) failed_ = out.error();
  return out;
}

}  // namespace velmora
