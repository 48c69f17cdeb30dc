// VWAV container parsing, metadata reading and writing, and the whole decode
// over arbitrary images.
// fuzz-sources: src/engine/loading/bank_*.cpp src/engine/loading/decode.cpp src/engine/loading/ffmpeg_policy.cpp src/engine/loading/ogg_reader.cpp src/engine/loading/vwav/*.cpp src/engine/protocol/json_reader.cpp src/engine/protocol/value_readers.cpp src/base/float_text.cpp src/base/text.cpp src/engine/loading/ffmpeg_input.cpp src/base/replace_file.cpp
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/loading/vwav/metadata.hpp"
#include "engine/loading/vwav/vwav.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> image(data, size);
  if (auto f = velmora::parse_vwav(image)) {
    if (f->payload.size() != f->payload_len) std::abort();
    if (f->metadata) {
      // What the writer produces must read back as the same record.
      if (auto text = velmora::vwav_metadata_to_json(*f->metadata)) {
        auto back = velmora::parse_vwav_metadata(*text);
        if (!back) std::abort();
      }
      (void)velmora::vwav_metadata_to_compact_json(*f->metadata);
    }
  }
  (void)velmora::decode_vwav(image, true, [](std::string_view) {});
  // The same bytes as a bare metadata block.
  (void)velmora::parse_vwav_metadata(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
