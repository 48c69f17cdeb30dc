#include "engine/midi/midi_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>

#include "engine/loading/decode.hpp"

namespace velmora {

namespace {

// The float WAV layout, one checked write per field so that a failure names
// the field it stopped at.
class FieldWriter {
 public:
  explicit FieldWriter(int fd) : fd_(fd) {}
  // False when the write failed; `error` then holds the system's text.
  bool bytes(const void* p, std::size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t w = ::write(fd_, c, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = os_error_text(errno);
        return false;
      }
      c += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  bool u32(std::uint32_t v) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    return bytes(b, 4);
  }
  bool u16(std::uint16_t v) {
    const unsigned char b[2] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8)};
    return bytes(b, 2);
  }
  bool floats(std::span<const float> s) {
    static_assert(sizeof(float) == 4);
    // Little-endian host: the samples are written as they lie in memory.
    return bytes(s.data(), s.size_bytes());
  }
  std::string error;

 private:
  int fd_;
};

}  // namespace

std::optional<std::string> write_midi_export_file(const std::string& path, const RenderedMidi& clip) {
  if (path.find('\0') != std::string::npos) return "Error creating '" + path + "': " + os_error_text(EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "Error creating '" + path + "': " + os_error_text(errno);
  FieldWriter w(fd);
  const std::uint64_t n = clip.samples.size();
  const std::uint32_t data_len = static_cast<std::uint32_t>(4 * n);  // modulo 2^32
  const std::uint32_t rate = clip.sample_rate;
  const char* failed = nullptr;
  auto step = [&](const char* message, bool ok) {
    if (!ok && !failed) failed = message;
    return ok;
  };
  // Each step runs only while all before it succeeded.
  step("Error writing RIFF: ", w.bytes("RIFF", 4)) &&
      step("Error writing size: ", w.u32(static_cast<std::uint32_t>(36 + 4 * n))) &&
      step("Error writing fmt: ", w.bytes("WAVEfmt ", 8)) && step("Error writing fmt size: ", w.u32(16)) &&
      step("Error writing format: ", w.u16(3)) && step("Error writing channels: ", w.u16(2)) &&
      step("Error writing sample rate: ", w.u32(rate)) && step("Error writing byte rate: ", w.u32(rate * 8)) &&
      step("Error writing block align: ", w.u16(8)) && step("Error writing bits: ", w.u16(32)) &&
      step("Error writing data tag: ", w.bytes("data", 4)) && step("Error writing data len: ", w.u32(data_len)) &&
      step("Error writing samples: ", w.floats(clip.samples));
  if (failed) {
    ::close(fd);
    return std::string(failed) + w.error;
  }
  // Data the kernel could not put on disk shows at close.
  if (::close(fd) != 0) return "Error closing '" + path + "': " + os_error_text(errno);
  return std::nullopt;
}

void write_midi_export(const std::string& path, const RenderedMidi& clip) {
  if (auto msg = write_midi_export_file(path, clip)) std::fprintf(stderr, "%s\n", msg->c_str());
}

}  // namespace velmora
