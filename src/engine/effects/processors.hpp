#pragma once
// The effect processors that effect kinds name (the reverb and the soft
// clipper, which tracks build directly, are in dsp/). Each keeps its own
// state, sized when it is built, and mixes wet and dry per channel as
// wet x mix + dry x (1 - mix), except the vocoder, which adds one wet value
// to both channels. Arithmetic is in 32-bit floats.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/dsp/bus_effect.hpp"

namespace velmora::fx {

inline float mixed(float wet, float dry, float mix) { return wet * mix + dry * (1.0f - mix); }

// One-pole low-pass: y = b x + a z.
class LowpassEffect final : public FrameEffect<LowpassEffect> {
 public:
  // cutoff is limited to 0.45 x rate.
  LowpassEffect(float cutoff, float rate, float mix);
  void frame(float& l, float& r) {
    const float yl = b * l + a * z_left;
    const float yr = b * r + a * z_right;
    z_left = yl;
    z_right = yr;
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
  }
  void reset() override { z_left = z_right = 0.0f; }
  float a, b, z_left = 0.0f, z_right = 0.0f, mix;
};

// Feedback delay of N frames per channel.
class DelayEffect final : public FrameEffect<DelayEffect> {
 public:
  bool has_memory() const override { return true; }
  DelayEffect(std::size_t frames, float feedback, float mix);
  void frame(float& l, float& r) {
    const float yl = left[pos], yr = right[pos];
    left[pos] = feedback * yl + l;
    right[pos] = feedback * yr + r;
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
    if (++pos == left.size()) pos = 0;
  }
  void reset() override;
  std::vector<float> left, right;
  std::size_t pos = 0;
  float feedback, mix;
};

// Up to eight taps into a ring of R frames per channel.
class EarlyReflectionsEffect final : public FrameEffect<EarlyReflectionsEffect> {
 public:
  bool has_memory() const override { return true; }
  static constexpr std::size_t kMaxTaps = 8;
  // Spacing in frames (at least 1), tap count 1..8, tap decay.
  EarlyReflectionsEffect(std::uint64_t base, std::size_t taps, float decay, float mix);
  void frame(float& l, float& r) {
    const std::size_t n = ring_left.size();
    float yl = 0.0f, yr = 0.0f;
    for (std::size_t m = 0; m < tap_count; ++m) {
      const std::size_t back = taps[m] < n - 1 ? static_cast<std::size_t>(taps[m]) : n - 1;
      const std::size_t at = pos >= back ? pos - back : pos + n - back;
      yl += gains[m] * ring_left[at];
      yr += gains[m] * ring_right[at];
    }
    ring_left[pos] = l;
    ring_right[pos] = r;
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
    if (++pos == n) pos = 0;
  }
  void reset() override;
  std::vector<float> ring_left, ring_right;
  std::uint64_t taps[kMaxTaps] = {};
  float gains[kMaxTaps] = {};
  std::size_t tap_count = 0;
  std::size_t pos = 0;
  float mix;
};

// tanh drive, normalised so that full scale stays full scale.
class DistortionEffect final : public FrameEffect<DistortionEffect> {
 public:
  DistortionEffect(float drive, float mix);
  float shape(float x) const;
  void frame(float& l, float& r) {
    l = mixed(shape(l), l, mix);
    r = mixed(shape(r), r, mix);
  }
  void reset() override {}
  float drive, mix, norm;
};

// The low-pass into the drive, both fully wet, then the muffle's own mix.
class MuffleEffect final : public FrameEffect<MuffleEffect> {
 public:
  MuffleEffect(float cutoff, float drive, float rate, float mix);
  void frame(float& l, float& r) {
    float fl = l, fr = r;
    lowpass.frame(fl, fr);
    l = mixed(distortion.shape(fl), l, mix);
    r = mixed(distortion.shape(fr), r, mix);
  }
  void reset() override { lowpass.reset(); }
  LowpassEffect lowpass;
  DistortionEffect distortion;
  float mix;
};

// A one-pole low-pass whose cut-off swings sinusoidally around `cutoff`.
class UnderwaterEffect final : public FrameEffect<UnderwaterEffect> {
 public:
  UnderwaterEffect(float cutoff, float speed, float depth, float rate, float mix);
  // The cut-off of the coming frame, advancing the sweep.
  float next_cutoff();
  void frame(float& l, float& r);
  void reset() override { phase = z_left = z_right = 0.0f; }
  float rate, phase = 0.0f, cutoff, depth, speed, a = 0.0f, b = 1.0f, z_left = 0.0f, z_right = 0.0f, mix;
};

// Direct-form convolution with a left and a right impulse (at most 4096
// values each) over histories of H frames.
class ConvolutionEffect final : public FrameEffect<ConvolutionEffect> {
 public:
  bool has_memory() const override { return true; }
  static constexpr std::size_t kMaxLength = 4096;
  // Impulses already normalised.
  ConvolutionEffect(std::vector<float> left, std::vector<float> right, float mix);
  void frame(float& l, float& r) {
    hist_left[pos] = l;
    hist_right[pos] = r;
    const float yl = convolve(impulse_left, hist_left);
    const float yr = convolve(impulse_right, hist_right);
    l = mixed(yl, l, mix);
    r = mixed(yr, r, mix);
    if (++pos == hist_left.size()) pos = 0;
  }
  void reset() override;
  std::vector<float> impulse_left, impulse_right, hist_left, hist_right;
  std::size_t pos = 0;
  float mix;

 private:
  // Sum over i of h(i) x history[(H + pos - i) mod H], i ascending.
  float convolve(const std::vector<float>& h, const std::vector<float>& hist) const {
    const std::size_t len = h.size(), H = hist.size();
    const std::size_t first = len < pos + 1 ? len : pos + 1;
    float y = 0.0f;
    const float* hp = h.data();
    const float* x = hist.data();
    for (std::size_t i = 0; i < first; ++i) y += hp[i] * x[pos - i];
    for (std::size_t i = first; i < len; ++i) y += hp[i] * x[H + pos - i];
    return y;
  }
};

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
  bool has_memory() const override { return true; }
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
};

// Band count clamped to 4..32, bands spaced logarithmically from low to high
// (both kept within 50 Hz and 0.45 x rate), band-pass filters of peak gain
// q, carrier clamped to 20 Hz..0.45 x rate (0.45 x rate where that is lower).
VocoderEffect vocoder_new(std::size_t bands, float rate, float low, float high, float q, float carrier,
                          float attack_ms, float release_ms, float mix);

// Dynamics. Their level followers advance 1/48000 s per frame whatever the
// build rate; the coefficients exp(-(1/48000) / t) are computed at build.
float follower_coefficient(float seconds);
// 1 unless e > T > 0; then min((e / T)^(1 / r) x T / e, 1).
float compression_gain(float envelope, float threshold, float ratio);

class CompressorEffect final : public FrameEffect<CompressorEffect> {
 public:
  CompressorEffect(float threshold, float ratio, float attack_s, float release_s, float makeup, float mix);
  void frame(float& l, float& r) {
    const float v = std::max(std::fabs(l), std::fabs(r));
    const float k = v > envelope ? attack_k : release_k;
    envelope = (envelope - v) * k + v;
    const float g = makeup * compression_gain(envelope, threshold, ratio);
    l = l * g * mix + l * (1.0f - mix);
    r = r * g * mix + r * (1.0f - mix);
  }
  void reset() override { envelope = 0.0f; }
  float threshold, ratio, attack, release, makeup, mix, attack_k, release_k, envelope = 0.0f;
};

// A downward expander with a floor.
class GateEffect final : public FrameEffect<GateEffect> {
 public:
  GateEffect(float threshold, float ratio, float attack_s, float release_s, float floor, float mix);
  void frame(float& l, float& r);
  void reset() override {
    envelope = 0.0f;
    gain = 1.0f;
  }
  float threshold, ratio, attack, release, floor, mix, attack_k, release_k, envelope = 0.0f, gain = 1.0f;
};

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
