// The decoder of the speech program's WAV output over arbitrary bytes.
// fuzz-sources: src/engine/speech/speech_wav.cpp
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/speech/speech_wav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clip = velmora::decode_speech_wav(std::span<const std::uint8_t>(data, size));
  if (clip) {
    // Whatever decodes can be played: channels and rate are never zero, and
    // the samples came from inside the input.
    if (clip->channels == 0 || clip->sample_rate == 0) std::abort();
    if (clip->samples.size() * 2 > size) std::abort();
  }
  return 0;
}
