// Decoding encoded bytes held in memory (bank sounds) through FFmpeg, limited
// to the allowed containers and codecs.
// fuzz-sources: src/engine/loading/bank_*.cpp src/engine/loading/decode.cpp src/engine/loading/ffmpeg_policy.cpp src/engine/loading/ogg_reader.cpp src/engine/loading/vwav/*.cpp src/engine/protocol/json_reader.cpp src/engine/protocol/value_readers.cpp src/base/float_text.cpp src/base/text.cpp src/engine/loading/ffmpeg_input.cpp src/base/replace_file.cpp
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/loading/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto audio = velmora::decode_memory(std::span<const std::uint8_t>(data, size));
  if (audio) {
    if (audio->channels == 0 || audio->sample_rate == 0) std::abort();
    if (audio->samples.size() % audio->channels != 0) std::abort();
  }
  return 0;
}
