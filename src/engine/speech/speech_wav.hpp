#pragma once
// The WAV file the speech program writes: RIFF/WAVE with a float format
// chunk (tag 3) of 32-bit floats or 16-bit integers, chunks walked in order,
// the first data chunk taken.
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.hpp"

namespace velmora {

// One synthesized utterance.
struct SpeechClip {
  std::vector<float> samples;  // interleaved as the WAV file stored them
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
};

Result<SpeechClip> decode_speech_wav(std::span<const std::uint8_t> bytes);

}  // namespace velmora
