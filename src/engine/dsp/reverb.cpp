#include "engine/dsp/reverb.hpp"

#include <algorithm>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

namespace {

std::size_t scaled_length(std::uint32_t len, float scale) {
  return std::max<std::uint64_t>(round_count(static_cast<float>(len) * scale), 1);
}

// A comb or all-pass in locals for the length of a block.
struct Line {
  float* buf;
  std::size_t pos, size;
  float store, feedback, damping;
};

template <std::size_t N>
void load(Line (&to)[N], Comb* from) {
  for (std::size_t i = 0; i < N; ++i)
    to[i] = Line{from[i].buffer.data(), from[i].position, from[i].buffer.size(), from[i].store, from[i].feedback,
                 from[i].damping};
}
template <std::size_t N>
void load(Line (&to)[N], AllPass* from) {
  for (std::size_t i = 0; i < N; ++i)
    to[i] = Line{from[i].buffer.data(), from[i].position, from[i].buffer.size(), 0.0f, from[i].feedback, 0.0f};
}
template <std::size_t N>
void save(const Line (&from)[N], Comb* to) {
  for (std::size_t i = 0; i < N; ++i) {
    to[i].position = from[i].pos;
    to[i].store = from[i].store;
  }
}
template <std::size_t N>
void save(const Line (&from)[N], AllPass* to) {
  for (std::size_t i = 0; i < N; ++i) to[i].position = from[i].pos;
}

}  // namespace

namespace {

// One comb over a run of inputs, adding its outputs to `sum`.
inline void comb_run(Line& c, const float* in, float* sum, std::size_t n) {
  float* buf = c.buf;
  std::size_t pos = c.pos;
  float store = c.store;
  const float d = c.damping, keep = 1.0f - c.damping, fb = c.feedback;
  for (std::size_t k = 0; k < n; ++k) {
    const float out = buf[pos];
    store = d * store + keep * out;
    buf[pos] = store * fb + in[k];
    if (++pos == c.size) pos = 0;
    sum[k] += out;
  }
  c.pos = pos;
  c.store = store;
}

// One all-pass over a run of values, in place.
inline void allpass_run(Line& a, float* v, std::size_t n) {
  float* buf = a.buf;
  std::size_t pos = a.pos;
  const float fb = a.feedback;
  for (std::size_t k = 0; k < n; ++k) {
    const float out = buf[pos];
    buf[pos] = fb * out + v[k];
    if (++pos == a.size) pos = 0;
    v[k] = out - v[k];
  }
  a.pos = pos;
}

}  // namespace

// Each frame's arithmetic is the per-frame recurrence: the combs of a bank
// are independent of each other within a frame, so running one comb over
// the block after another, and adding each comb's outputs in bank order,
// gives the same sums; the all-passes follow in order on each frame's value.
void ReverbEffect::process_block(float* lr, std::size_t frames) {
  constexpr std::size_t kChunk = 256;
  Line cl[kCombs], cr[kCombs], al[kAllPasses], ar[kAllPasses];
  load(cl, left_combs);
  load(cr, right_combs);
  load(al, left_allpasses);
  load(ar, right_allpasses);
  float* ring = predelay.data();
  const std::size_t p = predelay.size(), half = p / 2;
  const float m = mix;
  float in_l[kChunk], in_r[kChunk], wet_l[kChunk], wet_r[kChunk];
  for (std::size_t done = 0; done < frames; done += kChunk) {
    const std::size_t n = std::min(kChunk, frames - done);
    float* f = lr + 2 * done;
    std::size_t pos = predelay_position;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t other = pos + half;
      if (other >= p) other -= p;
      in_l[k] = ring[pos];
      in_r[k] = ring[other];
      ring[pos] = 0.5f * f[2 * k] + 0.5f * f[2 * k + 1];
      if (++pos == p) pos = 0;
      wet_l[k] = 0.0f;
      wet_r[k] = 0.0f;
    }
    predelay_position = pos;
    for (std::size_t i = 0; i < kCombs; ++i) {
      comb_run(cl[i], in_l, wet_l, n);
      comb_run(cr[i], in_r, wet_r, n);
    }
    for (std::size_t k = 0; k < n; ++k) {
      wet_l[k] *= 0.125f;
      wet_r[k] *= 0.125f;
    }
    for (std::size_t i = 0; i < kAllPasses; ++i) {
      allpass_run(al[i], wet_l, n);
      allpass_run(ar[i], wet_r, n);
    }
    for (std::size_t k = 0; k < n; ++k) {
      f[2 * k] = wet_l[k] * m + f[2 * k] * (1.0f - m);
      f[2 * k + 1] = wet_r[k] * m + f[2 * k + 1] * (1.0f - m);
    }
  }
  save(cl, left_combs);
  save(cr, right_combs);
  save(al, left_allpasses);
  save(ar, right_allpasses);
}


std::unique_ptr<BusEffect> ReverbEffect::fresh_instance() const {
  auto p = std::make_unique<ReverbEffect>(*this);
  p->reset();
  return p;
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
