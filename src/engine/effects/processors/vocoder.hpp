#pragma once
// The channel vocoder.
#include <cmath>
#include <cstddef>
#include <vector>

#include "engine/dsp/bus_effect.hpp"

namespace velmora::fx {

struct Biquad {
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0, z1 = 0, z2 = 0;
  float run(float x) {
    const float y = b0 * x + z1;
    z1 = b1 * x + z2 - a1 * y;
    z2 = b2 * x - a2 * y;
    return y;
  }
};

struct VocoderBand {
  Biquad modulator, carrier;
  float envelope = 0.0f;
  float attack = 0.0f, release = 0.0f;
};

// Band envelopes of the input imposed on a sawtooth carrier.
class VocoderEffect final : public FrameEffect<VocoderEffect> {
 public:
  // The band envelopes' release window (at least one frame).
  std::uint64_t memory_frames() const override { return release_frames; }
  static constexpr std::size_t kMinBands = 4, kMaxBands = 32;
  void frame(float& l, float& r) {
    phase = std::fmod(phase + increment, 1.0f);
    const float c = 2.0f * phase - 1.0f;
    const float m = (l + r) * 0.5f;
    float sum = 0.0f;
    for (VocoderBand& b : bands) {
      const float y = b.modulator.run(m);
      const float ay = std::fabs(y);
      const float k = ay > b.envelope ? b.attack : b.release;
      b.envelope = b.envelope * k + (1.0f - k) * ay;
      const float v = b.carrier.run(c);
      sum += b.envelope * v;
    }
    const float wet = sum * norm * mix;
    l = l * (1.0f - mix) + wet;
    r = r * (1.0f - mix) + wet;
  }
  void reset() override;
  std::vector<VocoderBand> bands;
  float phase = 0.0f, increment = 0.0f, mix = 1.0f, norm = 0.5f;
  std::uint64_t release_frames = 1;
};

// Band count clamped to 4..32, bands spaced logarithmically from low to high
// (both kept within 50 Hz and 0.45 x rate), band-pass filters of peak gain
// q, carrier clamped to 20 Hz..0.45 x rate (0.45 x rate where that is lower).
VocoderEffect vocoder_new(std::size_t bands, float rate, float low, float high, float q, float carrier, float attack_ms,
                          float release_ms, float mix);

}  // namespace velmora::fx
