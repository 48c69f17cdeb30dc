#pragma once
// The reverb as it ran before its combs became lanes: each comb, then each
// all-pass, over the block one after another, every line in its own vector.
// Kept as the reference the lane processor is checked against.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/effects/processors/reverb.hpp"

namespace velmora::reference {

struct Comb {
  std::vector<float> buffer;
  std::size_t position = 0;
  float feedback = 0.0f;
  float damping = 0.0f;
  float store = 0.0f;
};

struct AllPass {
  std::vector<float> buffer;
  std::size_t position = 0;
  float feedback = 0.5f;
};

struct ReferenceReverb {
  static constexpr std::size_t kCombs = 8;
  static constexpr std::size_t kAllPasses = 4;
  Comb left_combs[kCombs], right_combs[kCombs];
  AllPass left_allpasses[kAllPasses], right_allpasses[kAllPasses];
  std::vector<float> predelay;
  std::size_t predelay_position = 0;
  float mix = 1.0f;

  // The same lines and settings as a freshly built reverb.
  explicit ReferenceReverb(const fx::ReverbEffect& like) {
    for (std::size_t i = 0; i < kCombs; ++i) {
      for (auto [to, from] :
           {std::pair{&left_combs[i], &like.left_combs[i]}, std::pair{&right_combs[i], &like.right_combs[i]}}) {
        to->buffer.assign(from->buffer.begin(), from->buffer.end());
        to->position = from->position;
        to->feedback = from->feedback;
        to->damping = from->damping;
        to->store = from->store;
      }
    }
    for (std::size_t i = 0; i < kAllPasses; ++i) {
      for (auto [to, from] : {std::pair{&left_allpasses[i], &like.left_allpasses[i]},
                              std::pair{&right_allpasses[i], &like.right_allpasses[i]}}) {
        to->buffer.assign(from->buffer.begin(), from->buffer.end());
        to->position = from->position;
        to->feedback = from->feedback;
      }
    }
    predelay.assign(like.predelay.begin(), like.predelay.end());
    predelay_position = like.predelay_position;
    mix = like.mix;
  }

  void process_block(float* lr, std::size_t frames);
};

namespace detail {

// A comb or all-pass in locals for the length of a block.
struct Line {
  float* buf;
  std::size_t pos, size;
  float store, feedback, damping;
};

template <std::size_t N>
inline void load(Line (&to)[N], Comb* from) {
  for (std::size_t i = 0; i < N; ++i)
    to[i] = Line{from[i].buffer.data(), from[i].position, from[i].buffer.size(),
                 from[i].store,         from[i].feedback, from[i].damping};
}
template <std::size_t N>
inline void load(Line (&to)[N], AllPass* from) {
  for (std::size_t i = 0; i < N; ++i)
    to[i] = Line{from[i].buffer.data(), from[i].position, from[i].buffer.size(), 0.0f, from[i].feedback, 0.0f};
}
template <std::size_t N>
inline void save(const Line (&from)[N], Comb* to) {
  for (std::size_t i = 0; i < N; ++i) {
    to[i].position = from[i].pos;
    to[i].store = from[i].store;
  }
}
template <std::size_t N>
inline void save(const Line (&from)[N], AllPass* to) {
  for (std::size_t i = 0; i < N; ++i) to[i].position = from[i].pos;
}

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

// Each frame's arithmetic is the per-frame recurrence: the combs of a bank
// are independent of each other within a frame, so running one comb over
// the block after another, and adding each comb's outputs in bank order,
// gives the same sums; the all-passes follow in order on each frame's value.
}  // namespace detail

inline void ReferenceReverb::process_block(float* lr, std::size_t frames) {
  constexpr std::size_t kChunk = 256;
  using namespace detail;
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

}  // namespace velmora::reference
