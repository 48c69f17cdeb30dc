#pragma once
// The three-band compressor.
#include "engine/dsp/bus_effect.hpp"
#include "engine/effects/processors/dynamics.hpp"

namespace velmora::fx {

// Three bands from two one-pole splits, each band compressed on its own.
// Each channel keeps its own split states.
class MultibandCompressor final : public FrameEffect<MultibandCompressor> {
 public:
  struct Settings {
    float low_cut = 180, high_cut = 3500;
    float thresholds[3] = {0.12f, 0.18f, 0.16f};
    float ratios[3] = {3.0f, 3.5f, 2.5f};
    float attack = 0.008f, release = 0.120f, makeup = 1.0f, mix = 1.0f;
  };
  MultibandCompressor(const Settings& s, float rate);
  void frame(float& l, float& r);
  void reset() override;
  float w_lo, w_hi;
  float lo_left = 0, hi_left = 0, lo_right = 0, hi_right = 0;  // split states
  float envelopes[3] = {0, 0, 0};
  float thresholds[3], ratios[3];
  float attack, release, makeup, mix, attack_k, release_k;
};

}  // namespace velmora::fx
