/*
 * Turns the bytes of a WAV file into interleaved float samples, or into an error text. The decoder
 * walks the chunks that follow the 12-byte header, remembers the format fields it meets, and
 * converts the first data chunk with them, so the format has to come first. The two little-endian
 * readers do no bounds checks; the decoder checks each range before it calls them.
 */
#include "engine/speech/speech_wav.hpp"

#include <cstring>
#include <optional>

namespace velmora {

namespace {

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

}  // namespace

Result<SpeechClip> decode_speech_wav(std::span<const std::uint8_t> b) {
  // At least 44 bytes keep the header compares in bounds, and `b.size() - at` cannot wrap on the
  // first pass, where `at` is 12.
  if (b.size() < 44) return err("speech output too small");
  if (std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return err("invalid WAV header from 'say'");
  std::optional<std::uint16_t> channels;
  std::uint32_t rate = 0;
  std::uint16_t bits = 0;
  std::size_t at = 12;
  for (;;) {
    if (b.size() - at < 8) return err("missing data chunk in speech output");
    const std::uint8_t* id = b.data() + at;
    const std::uint32_t size = u32_at(b, at + 4);
    const std::size_t body = at + 8;
    // The claimed size is compared with the bytes left instead of being added to `body`, so a huge
    // value cannot overflow the sum.
    if (size > b.size() - body) return err("missing data chunk in speech output");
    if (std::memcmp(id, "fmt ", 4) == 0) {
      // The bits field ends at byte 16 of the body, the last one read here.
      if (size < 16) return err("fmt chunk too small");
      if (u16_at(b, body) != 3) return err("unexpected WAV format (expected float)");
      channels = u16_at(b, body + 2);
      rate = u32_at(b, body + 4);
      bits = u16_at(b, body + 14);
    } else if (std::memcmp(id, "data", 4) == 0) {
      if (!channels) return err("missing fmt chunk before data");
      // No track can play such a clip.
      if (*channels == 0 || rate == 0) return err("fmt chunk has zero channels or rate");
      SpeechClip clip;
      clip.channels = *channels;
      clip.sample_rate = rate;
      if (bits == 32) {
        if (size % 4 != 0) return err("speech data not aligned to f32 samples");
        clip.samples.resize(size / 4);
        // An empty vector may give a null pointer, which memcpy must not get even for zero bytes.
        if (size > 0) std::memcpy(clip.samples.data(), b.data() + body, size);
      } else if (bits == 16) {
        if (size % 2 != 0) return err("speech data not aligned to i16 samples");
        // Signed 16-bit values are scaled to -1..1: -32768 becomes -1.0 and 16384 becomes 0.5.
        clip.samples.resize(size / 2);
        for (std::size_t i = 0; i < clip.samples.size(); ++i)
          clip.samples[i] = static_cast<float>(static_cast<std::int16_t>(u16_at(b, body + 2 * i))) / 32768.0f;
      } else {
        return err("unexpected bits-per-sample for speech output");
      }
      return clip;
    }
    // Chunks start at even offsets, so a body of 5 bytes moves 6 ahead. The check below keeps the
    // subtraction at the loop's top from wrapping.
    at = body + size + (size & 1u);
    if (at > b.size()) return err("missing data chunk in speech output");
  }
}

}  // namespace velmora
