#pragma once
// A decoded clip: interleaved 32-bit float samples (frame after frame, the
// channels of one frame side by side), its rate and channel count, and the
// metadata of a VWAV source.
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/loading/vwav/metadata.hpp"

namespace velmora {

struct DecodedAudio {
  std::vector<float> samples;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  std::optional<VwavMetadata> metadata;
};

// A decoded clip shared read-only by the decode cache and every request and
// track that plays it.
using SharedAudio = std::shared_ptr<const DecodedAudio>;

}  // namespace velmora
