/*
 * Splits each channel into three bands, compresses each band with a gain shared by both channels,
 * and sums them back. Each frame advances the split states, then the band envelopes, then takes
 * the gains from those new envelopes.
 */
#include "engine/effects/processors/multiband_compressor.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

namespace {
float split_coefficient(float f, float rate) {
  // The clamp to 1 stops the split from overshooting its input: at the 0.45 x rate cap the raw
  // weight is about 2.83. At weight 1 the split state simply equals the input.
  return std::clamp(std::min(f, 0.45f * rate) * kTwoPi / rate, 0.0f, 1.0f);
}
}  // namespace

MultibandCompressor::MultibandCompressor(const Settings& s, float rate)
    : w_lo(split_coefficient(s.low_cut, rate)),
      w_hi(split_coefficient(s.high_cut, rate)),
      attack(s.attack),
      release(s.release),
      makeup(s.makeup),
      mix(s.mix),
      attack_k(follower_coefficient(s.attack)),
      release_k(follower_coefficient(s.release)) {
  for (int i = 0; i < 3; ++i) {
    thresholds[i] = s.thresholds[i];
    ratios[i] = s.ratios[i];
  }
}

void MultibandCompressor::frame(float& l, float& r) {
  const float lo_l = lo_left + (l - lo_left) * w_lo;
  const float hi_l = hi_left + (l - hi_left) * w_hi;
  const float lo_r = lo_right + (r - lo_right) * w_lo;
  const float hi_r = hi_right + (r - hi_right) * w_hi;
  lo_left = lo_l;
  hi_left = hi_l;
  lo_right = lo_r;
  hi_right = hi_r;
  // The bands are differences of the two low-passes, so while no clamp acts they add back up to l:
  // lo + (hi - lo) + (l - hi).
  const float band_l[3] = {lo_l, std::clamp(hi_l - lo_l, -1.0f, 1.0f), std::clamp(l - hi_l, -1.0f, 1.0f)};
  const float band_r[3] = {lo_r, std::clamp(hi_r - lo_r, -1.0f, 1.0f), std::clamp(r - hi_r, -1.0f, 1.0f)};
  float g[3];
  for (int b = 0; b < 3; ++b) {
    // The louder channel sets the band's level, so left and right get the same gain.
    const float v = std::max(std::fabs(band_l[b]), std::fabs(band_r[b]));
    const float k = v > envelopes[b] ? attack_k : release_k;
    envelopes[b] = (envelopes[b] - v) * k + v;
    g[b] = compression_gain(envelopes[b], thresholds[b], ratios[b]);
  }
  const float wet_l = ((band_l[0] * g[0] + band_l[1] * g[1]) + band_l[2] * g[2]) * makeup;
  const float wet_r = ((band_r[0] * g[0] + band_r[1] * g[1]) + band_r[2] * g[2]) * makeup;
  l = wet_l * mix + l * (1.0f - mix);
  r = wet_r * mix + r * (1.0f - mix);
}

void MultibandCompressor::reset() {
  lo_left = hi_left = lo_right = hi_right = 0.0f;
  envelopes[0] = envelopes[1] = envelopes[2] = 0.0f;
}

}  // namespace velmora::fx
