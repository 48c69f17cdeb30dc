#pragma once
// The one writer of stereo 32-bit float WAV files (format tag 3), used by the
// tap and the playback tap. Interleaved left/right samples are
// written as they are in memory (little-endian hosts).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

inline constexpr std::size_t kFloatWavHeaderBytes = 44;
// Data sizes beyond this are cut to it, so that the RIFF size fits 32 bits.
inline constexpr std::uint32_t kFloatWavMaxDataBytes = 0xFFFFFFF0u;

// The 44-byte header ("RIFF", size, "WAVE", the 16-byte "fmt " chunk, "data"
// and its size) of `data_bytes` bytes of stereo float frames at `rate`.
std::vector<std::uint8_t> float_wav_header(std::uint32_t data_bytes, std::uint32_t rate);

// Creates or truncates `path` (mode 0666 before the umask) and writes the
// header and `frames` interleaved stereo frames from `lr` (cut to
// kFloatWavMaxDataBytes). Fails with the system error text.
Result<void> write_float_wav(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate);

}  // namespace velmora
