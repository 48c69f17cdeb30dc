// The Ogg page reader and the Ogg Opus decode over arbitrary bytes.
// fuzz-sources: src/engine/loading/bank_*.cpp src/engine/loading/decode.cpp src/engine/loading/ffmpeg_policy.cpp src/engine/loading/ogg_reader.cpp src/engine/loading/vwav/*.cpp src/engine/protocol/json_reader.cpp src/engine/protocol/value_readers.cpp src/base/float_text.cpp src/base/text.cpp src/engine/loading/ffmpeg_input.cpp src/base/replace_file.cpp
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/loading/decode.hpp"
#include "engine/loading/ogg_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  velmora::OggPacketReader reader(bytes);
  std::size_t total = 0;
  for (;;) {
    auto p = reader.next();
    if (!p || !*p) break;
    total += (*p)->data.size();
    if (total > size) std::abort();  // packets never hold more than the input
  }
  if (auto audio = velmora::decode_opus_payload(bytes)) {
    if (audio->channels != 1 && audio->channels != 2) std::abort();
    if (audio->samples.size() % audio->channels != 0) std::abort();
  }
  return 0;
}
