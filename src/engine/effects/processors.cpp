/*
 * Derives filter coefficients, buffer sizes and follower constants when an effect is built, and
 * holds the per-frame processing of the underwater, gate and multiband effects. Constructors do
 * the costly maths once; the frame methods then update their state in place and blend wet and dry
 * by mix. Frames must arrive in order, since each result depends on the state left by the one
 * before.
 */
#include "engine/effects/processors.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

// The cutoff is held to 0.45 of the rate. As a + b = 1, a steady signal passes at gain 1: 1200 Hz
// at 48000 Hz gives a of about 0.855 and b of about 0.145.
LowpassEffect::LowpassEffect(float cutoff, float rate, float mix_) : mix(mix_) {
  const float fc = std::min(cutoff, 0.45f * rate);
  a = std::exp(-kTwoPi * fc / rate);
  b = 1.0f - a;
}

DelayEffect::DelayEffect(std::size_t frames, float feedback_, float mix_)
    : left(frames, 0.0f), right(frames, 0.0f), feedback(feedback_), mix(mix_) {}

void DelayEffect::reset() {
  std::fill(left.begin(), left.end(), 0.0f);
  std::fill(right.begin(), right.end(), 0.0f);
  pos = 0;
}

// Each tap lies half a base plus a growing offset after the last. Base 480, four taps and decay
// 0.5 give delays 480, 720, 963 and 1209 with gains 1, 0.5, 0.25 and 0.125.
EarlyReflectionsEffect::EarlyReflectionsEffect(std::uint64_t base, std::size_t n, float decay, float mix_)
    : tap_count(std::clamp<std::size_t>(n, 1, kMaxTaps)), mix(mix_) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Saturates instead of wrapping, so a huge base cannot turn into a short delay.
  auto add = [](std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; };
  std::uint64_t t = base;
  std::uint64_t largest = 0;
  float g = 1.0f;
  for (std::size_t m = 0; m < tap_count; ++m) {
    taps[m] = std::max<std::uint64_t>(t, 1);
    gains[m] = g;
    largest = std::max(largest, taps[m]);
    t = add(add(t, base / 2), 3 * static_cast<std::uint64_t>(m));
    g *= decay;
  }
  // Taps are bounded by the caller's spacing cap, so R stays far from the
  // top of the 64-bit range.
  const std::uint64_t ring = add(largest, 1);
  // One slot more than the longest tap, so that tap does not land on the slot of the current
  // frame.
  ring_left.assign(static_cast<std::size_t>(ring), 0.0f);
  ring_right.assign(static_cast<std::size_t>(ring), 0.0f);
}

void EarlyReflectionsEffect::reset() {
  std::fill(ring_left.begin(), ring_left.end(), 0.0f);
  std::fill(ring_right.begin(), ring_right.end(), 0.0f);
  pos = 0;
}

// norm scales the curve so that an input of 1 comes out as 1. The 0.001 floor prevents a division
// by zero at drive 0.
DistortionEffect::DistortionEffect(float drive_, float mix_)
    : drive(drive_), mix(mix_), norm(1.0f / std::max(std::fabs(std::tanh(drive_)), 0.001f)) {}

float DistortionEffect::shape(float x) const { return std::tanh(x * drive) * norm; }

// Both inner stages are built fully wet, so the dry signal is blended in once, by the outer mix.
MuffleEffect::MuffleEffect(float cutoff, float drive, float rate, float mix_)
    : lowpass(cutoff, rate, 1.0f), distortion(drive, 1.0f), mix(mix_) {}

UnderwaterEffect::UnderwaterEffect(float cutoff_, float speed_, float depth_, float rate_, float mix_)
    : rate(rate_), cutoff(cutoff_), depth(depth_), speed(speed_), mix(mix_) {}

// Advances the phase, so it must run once per frame. Subtracting the floor keeps the phase within
// one cycle. Cutoff 900 with depth 0.25 sweeps between 675 and 1125 Hz before the limits apply.
float UnderwaterEffect::next_cutoff() {
  const float p = phase + speed / rate;
  phase = p - std::floor(p);
  const float c = (std::sin(kTwoPi * phase) * depth + 1.0f) * cutoff;
  return clamp_ordered(c, 80.0f, 0.4f * rate);
}

void UnderwaterEffect::frame(float& l, float& r) {
  const float c = next_cutoff();
  a = std::exp(-kTwoPi * c / rate);
  b = 1.0f - a;
  z_left = a * z_left + b * l;
  z_right = a * z_right + b * r;
  l = z_left * mix + l * (1.0f - mix);
  r = z_right * mix + r * (1.0f - mix);
}

ConvolutionEffect::ConvolutionEffect(std::vector<float> left, std::vector<float> right, float mix_)
    : impulse_left(std::move(left)), impulse_right(std::move(right)), mix(mix_) {
  // Both histories take the longer impulse's length because they share pos. The minimum of 1 keeps
  // them from being empty when both impulses are.
  const std::size_t h = std::max<std::size_t>({impulse_left.size(), impulse_right.size(), 1});
  hist_left.assign(h, 0.0f);
  hist_right.assign(h, 0.0f);
}

void ConvolutionEffect::reset() {
  std::fill(hist_left.begin(), hist_left.end(), 0.0f);
  std::fill(hist_right.begin(), hist_right.end(), 0.0f);
  pos = 0;
}

// Clears filter memories, envelopes and carrier phase only; the coefficients stay, so the bands
// need no rebuilding.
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
  // Keeps the top at least 10 Hz above the bottom, unless the rate limit is lower, so swapped
  // bounds do not reverse the bands.
  const float hi = std::min(std::max(high, lo + 10.0f), nyq);
  // Bands are spaced evenly in pitch: 12 bands from 200 to 4200 Hz step by a factor of about 1.32.
  // The divisor requires kMinBands to be at least 2.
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
    // A band-pass section divided through by 1 + alpha, so the leading feedback coefficient is 1
    // and need not be stored. Its gain at the centre frequency is qq.
    bq.b0 = qq * alpha / (1.0f + alpha);
    bq.b1 = 0.0f;
    bq.b2 = -qq * alpha / (1.0f + alpha);
    bq.a1 = -2.0f * std::cos(w) / (1.0f + alpha);
    bq.a2 = (1.0f - alpha) / (1.0f + alpha);
    v.bands[i].modulator = bq;
    // Modulator and carrier share coefficients but keep separate filter memories, as they filter
    // different signals.
    v.bands[i].carrier = bq;
    v.bands[i].attack = ka;
    v.bands[i].release = kr;
  }
  v.increment = clamp_ordered(carrier, 20.0f, nyq) / rate;
  v.mix = std::clamp(mix, 0.0f, 1.0f);
  v.norm = 1.0f / std::sqrt(static_cast<float>(n));
  v.phase = 0.0f;
  return v;
}

// Share of the old value kept per step of 1/48000 s: 0.01 s gives exp(-1/480), about 0.998. Longer
// times move it towards 1.
float follower_coefficient(float seconds) { return std::exp(-(1.0f / 48000.0f) / seconds); }

// Above the threshold the level becomes t * (e / t)^(1 / ratio). With e 0.8, t 0.2 and ratio 2 the
// gain is 0.5, for a level of 0.4. The negated tests also give gain 1 for NaN levels, and the cap
// stops ratios below 1 from boosting.
float compression_gain(float e, float t, float ratio) {
  if (!(e > t && e > 0.0f) || !(t > 0.0f)) return 1.0f;
  return std::min(std::pow(e / t, 1.0f / ratio) * (t / e), 1.0f);
}

CompressorEffect::CompressorEffect(float threshold_, float ratio_, float attack_s, float release_s, float makeup_,
                                   float mix_)
    : threshold(threshold_),
      ratio(ratio_),
      attack(attack_s),
      release(release_s),
      makeup(makeup_),
      mix(mix_),
      attack_k(follower_coefficient(attack_s)),
      release_k(follower_coefficient(release_s)) {}

GateEffect::GateEffect(float threshold_, float ratio_, float attack_s, float release_s, float floor_, float mix_)
    : threshold(threshold_),
      ratio(ratio_),
      attack(attack_s),
      release(release_s),
      floor(floor_),
      mix(mix_),
      attack_k(follower_coefficient(attack_s)),
      release_k(follower_coefficient(release_s)) {}

void GateEffect::frame(float& l, float& r) {
  // The louder channel drives one gain for both, so the stereo balance holds.
  const float v = std::max(std::fabs(l), std::fabs(r));
  const float k = v > envelope ? attack_k : release_k;
  envelope = (envelope - v) * k + v;
  float target = 1.0f;
  if (!(envelope > threshold)) {
    // Threshold 0.08, ratio 2 and envelope 0.04 give u 0.5 and target 0.5; silence gives the
    // floor. At the threshold u is 1, so the target does not jump there.
    const float u = std::max(envelope / std::max(threshold, 0.000001f), 0.0f);
    target = std::min(std::max(std::pow(u, ratio - 1.0f), floor), 1.0f);
  }
  const float kg = target < gain ? attack_k : release_k;
  gain = (gain - target) * kg + target;
  l = l * gain * mix + l * (1.0f - mix);
  r = r * gain * mix + r * (1.0f - mix);
}

namespace {
float split_coefficient(float f, float rate) {
  // The weight of a new sample in a one-pole filter: 180 Hz at 48000 Hz gives about 0.024. Capping
  // it at 1 keeps the filter from overshooting its input.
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
  // Low, middle and high add up to the input as long as neither clamp acts, so with all gains and
  // makeup at 1 the wet signal equals the dry one.
  const float band_l[3] = {lo_l, std::clamp(hi_l - lo_l, -1.0f, 1.0f), std::clamp(l - hi_l, -1.0f, 1.0f)};
  const float band_r[3] = {lo_r, std::clamp(hi_r - lo_r, -1.0f, 1.0f), std::clamp(r - hi_r, -1.0f, 1.0f)};
  float g[3];
  for (int b = 0; b < 3; ++b) {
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

// Clears the split filters along with the envelopes, so no earlier audio leaks into the next bands
// or gains.
void MultibandCompressor::reset() {
  lo_left = hi_left = lo_right = hi_right = 0.0f;
  envelopes[0] = envelopes[1] = envelopes[2] = 0.0f;
}

}  // namespace velmora::fx
