#include "engine/dsp/reverb.hpp"

#include <algorithm>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

namespace {

std::size_t scaled_length(std::uint32_t len, float scale) {
  return std::max<std::uint64_t>(round_count(static_cast<float>(len) * scale), 1);
}

float comb_bank(Comb* combs, float input) {
  float sum = 0.0f;
  for (std::size_t i = 0; i < ReverbEffect::kCombs; ++i) {
    Comb& c = combs[i];
    const float out = c.buffer[c.position];
    c.store = c.damping * c.store + (1.0f - c.damping) * out;
    c.buffer[c.position] = c.store * c.feedback + input;
    if (++c.position == c.buffer.size()) c.position = 0;
    sum += out;
  }
  return sum * 0.125f;
}

float allpass_bank(AllPass* aps, float v) {
  for (std::size_t i = 0; i < ReverbEffect::kAllPasses; ++i) {
    AllPass& a = aps[i];
    const float out = a.buffer[a.position];
    a.buffer[a.position] = a.feedback * out + v;
    if (++a.position == a.buffer.size()) a.position = 0;
    v = out - v;
  }
  return v;
}

}  // namespace

void ReverbEffect::frame(float& l, float& r) {
  const std::size_t p = predelay.size();
  const float in_l = predelay[predelay_position];
  const float in_r = predelay[(predelay_position + p / 2) % p];
  predelay[predelay_position] = 0.5f * l + 0.5f * r;
  if (++predelay_position == p) predelay_position = 0;
  const float wet_l = allpass_bank(left_allpasses, comb_bank(left_combs, in_l));
  const float wet_r = allpass_bank(right_allpasses, comb_bank(right_combs, in_r));
  l = wet_l * mix + l * (1.0f - mix);
  r = wet_r * mix + r * (1.0f - mix);
}

void ReverbEffect::reset() {
  for (Comb* bank : {left_combs, right_combs})
    for (std::size_t i = 0; i < kCombs; ++i) {
      std::fill(bank[i].buffer.begin(), bank[i].buffer.end(), 0.0f);
      bank[i].position = 0;
      bank[i].store = 0.0f;
    }
  for (AllPass* bank : {left_allpasses, right_allpasses})
    for (std::size_t i = 0; i < kAllPasses; ++i) {
      std::fill(bank[i].buffer.begin(), bank[i].buffer.end(), 0.0f);
      bank[i].position = 0;
    }
  std::fill(predelay.begin(), predelay.end(), 0.0f);
  predelay_position = 0;
}

Result<std::unique_ptr<ReverbEffect>> reverb_new(std::uint32_t rate, float room, float damp, float mix,
                                                 float predelay_ms) {
  if (rate == 0) return err(effect_rate_zero("reverb"));
  if (!(predelay_ms <= ReverbEffect::kMaxPredelayMs)) return err(effect_param_too_large("reverb_predelay", "1000 ms"));
  const float frate = static_cast<float>(rate);
  const float scale = std::max(frate / 44100.0f, 0.5f);
  auto rv = std::make_unique<ReverbEffect>();
  const float feedback = 0.1f + 0.9f * std::clamp(room, 0.0f, 1.0f);
  const float damping = 0.5f * std::clamp(damp, 0.0f, 1.0f);
  for (std::size_t i = 0; i < ReverbEffect::kCombs; ++i) {
    for (int side = 0; side < 2; ++side) {
      Comb& c = side == 0 ? rv->left_combs[i] : rv->right_combs[i];
      const std::uint32_t len = ReverbEffect::kCombLengths[i] + (side == 0 ? 0 : ReverbEffect::kStereoSpread);
      c.buffer.assign(scaled_length(len, scale), 0.0f);
      c.feedback = feedback;
      c.damping = damping;
    }
  }
  for (std::size_t i = 0; i < ReverbEffect::kAllPasses; ++i) {
    for (int side = 0; side < 2; ++side) {
      AllPass& a = side == 0 ? rv->left_allpasses[i] : rv->right_allpasses[i];
      const std::uint32_t len = ReverbEffect::kAllPassLengths[i] + (side == 0 ? 0 : ReverbEffect::kStereoSpread);
      a.buffer.assign(scaled_length(len, scale), 0.0f);
    }
  }
  const std::uint64_t p = std::max<std::uint64_t>(round_count(frate * std::max(predelay_ms, 0.0f) / 1000.0f), 1);
  rv->predelay.assign(p, 0.0f);
  rv->mix = std::clamp(mix, 0.0f, 1.0f);
  return rv;
}

}  // namespace velmora::fx
