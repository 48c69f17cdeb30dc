#include "engine/midi/midi_export.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <span>
#include <vector>

#include "base/wav_writer.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {

bool write_all(int fd, const void* p, std::size_t n, std::string& error) {
  const char* c = static_cast<const char*>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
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

// The fields of the float WAV header in order: each is written on its own,
// so a failure names the field it stopped at.
struct HeaderField {
  std::size_t bytes;
  const char* message;
};
constexpr HeaderField kHeaderFields[] = {
    {4, "Error writing RIFF: "},       {4, "Error writing size: "},        {8, "Error writing fmt: "},
    {4, "Error writing fmt size: "},   {2, "Error writing format: "},      {2, "Error writing channels: "},
    {4, "Error writing sample rate: "}, {4, "Error writing byte rate: "},  {2, "Error writing block align: "},
    {2, "Error writing bits: "},       {4, "Error writing data tag: "},    {4, "Error writing data len: "},
};
constexpr std::size_t header_field_bytes() {
  std::size_t n = 0;
  for (const HeaderField& f : kHeaderFields) n += f.bytes;
  return n;
}
static_assert(header_field_bytes() == 44);

}  // namespace

std::optional<std::string> write_midi_export_file(const std::string& path, const RenderedMidi& clip) {
  if (path.find('\0') != std::string::npos) return "Error creating '" + path + "': " + os_error_text(EINVAL);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return "Error creating '" + path + "': " + os_error_text(errno);
  // Sizes modulo 2^32; a clip of at most an hour keeps them exact.
  const std::uint32_t data_len = static_cast<std::uint32_t>(4 * static_cast<std::uint64_t>(clip.samples.size()));
  const WavSpec spec{2, clip.sample_rate, 32, WavSampleKind::Float, WavHeader::Plain};
  const std::vector<std::uint8_t> header = wav_header_image(spec, data_len);
  std::string error;
  std::size_t at = 0;
  for (const HeaderField& f : kHeaderFields) {
    if (!write_all(fd, header.data() + at, f.bytes, error)) {
      ::close(fd);
      return f.message + error;
    }
    at += f.bytes;
  }
  static_assert(sizeof(float) == 4);
  // Little-endian host: the samples are written as they lie in memory.
  if (!write_all(fd, clip.samples.data(), clip.samples.size() * sizeof(float), error)) {
    ::close(fd);
    return "Error writing samples: " + error;
  }
  // Data the kernel could not put on disk shows at close.
  if (::close(fd) != 0) return "Error closing '" + path + "': " + os_error_text(errno);
  return std::nullopt;
}

void write_midi_export(const std::string& path, const RenderedMidi& clip) {
  if (auto msg = write_midi_export_file(path, clip)) std::fprintf(stderr, "%s\n", msg->c_str());
}

}  // namespace velmora
