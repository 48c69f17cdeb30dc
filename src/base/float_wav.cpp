/*
 * Writes interleaved stereo float samples to a WAV file: the byte count is settled first,
 * float_wav_header builds the header from it, and write_all sends header and samples in turn. The
 * samples go out straight from memory, without a copy. A failure part-way leaves the file with
 * what was written so far.
 */
#include "base/float_wav.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/little_endian.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

// A write may take fewer bytes than asked, so it goes on from where the last one stopped. On
// false, errno still holds the cause for the caller.
bool write_all(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> float_wav_header(std::uint32_t data_bytes, std::uint32_t rate) {
  constexpr std::uint16_t kChannels = 2;
  constexpr std::uint16_t kBits = 32;
  constexpr std::uint16_t kBlockAlign = kChannels * kBits / 8;
  std::vector<std::uint8_t> h;
  h.reserve(kFloatWavHeaderBytes);
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  // The RIFF size leaves out its own 8 bytes: 4 for "WAVE", 24 for the format chunk and 8 for the
  // data chunk's head make 36.
  append_le32(h, 36 + data_bytes);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  append_le32(h, 16);
  append_le16(h, 3);  // IEEE float
  append_le16(h, kChannels);
  append_le32(h, rate);
  // Bytes per second: a frame is 2 * 32 / 8 = 8 bytes, so 48000 Hz gives 384000.
  append_le32(h, rate * kBlockAlign);
  append_le16(h, kBlockAlign);
  append_le16(h, kBits);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  append_le32(h, data_bytes);
  return h;
}

Result<void> write_float_wav(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate) {
  if (path.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return err(os_error_text(errno));
  // Multiplied in 64 bits, as 536870912 frames already exceed 32. The limit is a multiple of 8, so
  // a cut falls between frames.
  const std::uint64_t data_bytes64 = static_cast<std::uint64_t>(frames) * 8;
  const auto data_bytes = static_cast<std::uint32_t>(std::min<std::uint64_t>(data_bytes64, kFloatWavMaxDataBytes));
  const std::vector<std::uint8_t> h = float_wav_header(data_bytes, rate);
  bool ok = write_all(fd, h.data(), h.size()) && write_all(fd, lr, data_bytes);
  // Read before close can change errno.
  int saved = ok ? 0 : errno;
  // A close error counts just when the writes succeeded, so the first failure is the one reported.
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (!ok) return err(os_error_text(saved));
  return {};
}

}  // namespace velmora
