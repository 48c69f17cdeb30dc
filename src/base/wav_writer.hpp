#pragma once
// The streaming WAV writer: RIFF/WAVE files of 16-bit or 24-bit integer or
// 32-bit float samples, with the plain PCM format chunk (44-byte header) or
// the WAVE_FORMAT_EXTENSIBLE one (68 bytes). Samples go through an 8 KiB
// buffer; the RIFF and data sizes are written when the file is finalised
// (or once at the start, when the caller knows the length in advance, so a
// pipe or a device can take the file too). Every failure is returned; a
// writer dropped unfinalised finalises itself and ignores errors.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

enum class WavSampleKind { Int, Float };
enum class WavHeader {
  Auto,        // plain for 16-bit integer with 1 or 2 channels, else extensible
  Plain,       // WAVE_FORMAT_PCM / WAVE_FORMAT_IEEE_FLOAT, 16-byte format chunk
  Extensible,  // WAVE_FORMAT_EXTENSIBLE, 40-byte format chunk
};

struct WavSpec {
  std::uint16_t channels = 2;
  std::uint32_t sample_rate = 48000;
  std::uint16_t bits = 32;  // 16 or 24 for Int, 32 for Float
  WavSampleKind kind = WavSampleKind::Float;
  WavHeader header = WavHeader::Auto;
};

inline constexpr std::size_t kWavBufferBytes = 8192;
inline constexpr const char* kWavTooLarge = "file would exceed 4 GiB";

// The spec of the render files: 16 or 24 integer bits, any other depth
// 32-bit float; 16-bit files plain, the others extensible.
WavSpec render_wav_spec(std::uint16_t channels, std::uint32_t sample_rate, std::uint16_t bit_depth);

// Bytes of the header the spec gives (44 or 68).
std::size_t wav_header_bytes(const WavSpec& spec);
// The header of a file of `data_bytes` data bytes, as the writer puts it
// down (for callers that write the fields themselves).
std::vector<std::uint8_t> wav_header_image(const WavSpec& spec, std::uint32_t data_bytes);
// Bytes of one frame of samples.
std::uint32_t wav_frame_bytes(const WavSpec& spec);
// Data bytes the 32-bit RIFF size leaves room for with this spec (even,
// so the pad byte of odd-sized data fits too).
std::uint64_t wav_max_data_bytes(const WavSpec& spec);
// Whether a file of `frames` frames fits those sizes.
bool wav_frames_fit(const WavSpec& spec, std::uint64_t frames);

// Conversions of a float sample: scaled by 32767 (8388607), clamped to the
// integer range, truncated toward zero; not-a-number gives 0.
std::int16_t wav_i16_from_float(float x);
std::int32_t wav_i24_from_float(float x);

class WavWriter;

// A whole stereo 32-bit float file with the plain header, as the taps
// write: replaced whole or not at all, frames beyond the 32-bit sizes cut
// off.
Result<void> write_float_wav(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate);

class WavWriter {
 public:
  // Creates the file, or truncates it (permissions 0666 before the umask),
  // under the target rules of base/replace_file.hpp; `frames_hint` as for
  // on_descriptor.
  static Result<WavWriter> create(const std::string& path, const WavSpec& spec,
                                  std::optional<std::uint64_t> frames_hint = std::nullopt);
  // Writes to an open descriptor, which stays the caller's. With
  // `frames_hint` the header carries the final sizes from the start, and
  // finalising seeks back only when the count written differs; a count
  // that does not fit the 32-bit sizes is refused here.
  static Result<WavWriter> on_descriptor(int fd, const WavSpec& spec,
                                         std::optional<std::uint64_t> frames_hint = std::nullopt);

  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // One sample in the file's own format (the 24-bit value in the low three
  // bytes of an int32). A sample that would push the data past the 32-bit
  // sizes is refused with kWavTooLarge.
  Result<void> write_i16(std::int16_t v);
  Result<void> write_i24(std::int32_t v);
  Result<void> write_f32(float v);
  // Float samples converted to the file's format.
  Result<void> write_floats(const float* samples, std::size_t count);

  // Flushes the buffer and writes the sizes of what is written so far into
  // the header, so the file reads whole up to here even if the process
  // dies before finalising (a pipe or a device is only flushed).
  Result<void> checkpoint();

  // Flushes the buffer, writes the sizes and (for a file it created)
  // closes it. Once finalised, the writer takes nothing more.
  Result<void> finalize();

  const WavSpec& spec() const { return spec_; }
  std::uint64_t data_bytes() const { return data_bytes_; }
  // Whole frames written so far.
  std::uint64_t frames_written() const;
  bool finalized() const { return fd_ < 0; }

 private:
  WavWriter(int fd, bool owns, const WavSpec& spec);
  Result<void> start(std::optional<std::uint64_t> frames_hint);
  Result<void> reserve(std::size_t bytes);
  Result<void> flush();
  void put(const void* bytes, std::size_t n);

  int fd_ = -1;
  bool owns_ = false;
  WavSpec spec_;
  std::size_t header_bytes_ = 44;
  std::uint64_t data_bytes_ = 0;
  std::optional<std::uint64_t> sizes_in_header_;  // data size the header already holds
  std::array<std::uint8_t, kWavBufferBytes> buf_{};
  std::size_t used_ = 0;
  std::optional<std::string> failed_;  // the first write error; later calls repeat it
};

}  // namespace velmora
