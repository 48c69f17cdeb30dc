/*
 * Turns the vocoder's parameters into a ready band table and clears its running state. Each band
 * gets the same filter design twice, so the envelope measured on the input scales the matching
 * frequency range of the sawtooth.
 */
#include "engine/effects/processors/vocoder.hpp"

#include <algorithm>
#include <cmath>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

// Clears signal state only; the coefficients, envelope rates and levels set by vocoder_new stay,
// so no rebuild is needed.
void VocoderEffect::reset() {
  for (VocoderBand& b : bands) {
    b.modulator.z1 = b.modulator.z2 = 0.0f;
    b.carrier.z1 = b.carrier.z2 = 0.0f;
    b.envelope = 0.0f;
  }
  phase = 0.0f;
}

VocoderEffect vocoder_new(std::size_t band_count, float rate, float low, float high, float q, float carrier,
                          float attack_ms, float release_ms, float mix) {
  VocoderEffect v;
  const std::size_t n = std::clamp(band_count, VocoderEffect::kMinBands, VocoderEffect::kMaxBands);
  const float nyq = 0.45f * rate;
  const float lo = std::min(std::max(low, 50.0f), nyq);
  const float hi = std::min(std::max(high, lo + 10.0f), nyq);
  // The minimum of four bands keeps n - 1 above zero. From 100 to 800 Hz, four bands are centred
  // at 100, 200, 400 and 800 Hz.
  const float step = (std::log(hi) - std::log(lo)) / static_cast<float>(n - 1);
  const float qq = std::max(q, 0.1f);
  const float ka = std::exp(-1.0f / (std::max(attack_ms, 1.0f) / 1000.0f * rate));
  const float kr = std::exp(-1.0f / (std::max(release_ms, 1.0f) / 1000.0f * rate));
  v.bands.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float fc = std::min(std::max(std::exp(std::log(lo) + static_cast<float>(i) * step), 10.0f), nyq);
    const float w = kTwoPi * fc / rate;
    const float alpha = std::sin(w) / (2.0f * qq);
    Biquad bq;
    bq.b0 = qq * alpha / (1.0f + alpha);
    bq.b1 = 0.0f;
    bq.b2 = -qq * alpha / (1.0f + alpha);
    bq.a1 = -2.0f * std::cos(w) / (1.0f + alpha);
    bq.a2 = (1.0f - alpha) / (1.0f + alpha);
    v.bands[i].modulator = bq;
    v.bands[i].carrier = bq;
    v.bands[i].attack = ka;
    v.bands[i].release = kr;
  }
  v.increment = clamp_ordered(carrier, 20.0f, nyq) / rate;
  v.mix = std::clamp(mix, 0.0f, 1.0f);
  // The summed bands are scaled down as their number grows: 16 bands give 0.25.
  v.norm = 1.0f / std::sqrt(static_cast<float>(n));
  v.phase = 0.0f;
  v.release_frames = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::llround(std::max(release_ms, 1.0f) / 1000.0f * rate)), 1);
  return v;
}

}  // namespace velmora::fx
