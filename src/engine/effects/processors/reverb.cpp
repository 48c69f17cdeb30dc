#include "engine/effects/processors/reverb.hpp"

#include <algorithm>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

namespace {

std::size_t scaled_length(std::uint32_t len, float scale) {
  return std::max<std::uint64_t>(round_count(static_cast<float>(len) * scale), 1);
}

constexpr std::size_t kLanes = 2 * ReverbEffect::kCombs;  // left bank, then right
constexpr std::size_t kChunk = 256;

// The sixteen combs in locals for the length of a block: lane i is left
// comb i, lane 8 + i right comb i.
struct CombLanes {
  float* line[kLanes];
  std::size_t pos[kLanes], size[kLanes];
  alignas(16) float store[kLanes], damp[kLanes], keep[kLanes], fb[kLanes];
};

// The predelay ring over n frames: the left banks' input is the ring's cell
// at the position, the right banks' the cell half a ring ahead, and the
// frame's mono mix takes the position's cell. A long ring runs in stretches
// in which neither read wraps and no cell is read after this stretch wrote
// it (at most p - p / 2 frames), so each stretch is three plain loops: both
// reads, then the writes. A short ring goes frame by frame.
void predelay_run(std::span<float> ring, std::size_t& position, const float* f, float* in_l, float* in_r,
                  std::size_t n) {
  float* r = ring.data();
  const std::size_t p = ring.size(), half = p / 2;
  std::size_t pos = position;
  if (p - half < 32) {
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t other = pos + half;
      if (other >= p) other -= p;
      in_l[k] = r[pos];
      in_r[k] = r[other];
      r[pos] = 0.5f * f[2 * k] + 0.5f * f[2 * k + 1];
      if (++pos == p) pos = 0;
    }
    position = pos;
    return;
  }
  for (std::size_t done = 0; done < n;) {
    std::size_t other = pos + half;
    if (other >= p) other -= p;
    const std::size_t len = std::min({n - done, p - pos, p - other, p - half});
    for (std::size_t k = 0; k < len; ++k) in_l[done + k] = r[pos + k];
    for (std::size_t k = 0; k < len; ++k) in_r[done + k] = r[other + k];
    const float* src = f + 2 * done;
    for (std::size_t k = 0; k < len; ++k) r[pos + k] = 0.5f * src[2 * k] + 0.5f * src[2 * k + 1];
    done += len;
    pos += len;
    if (pos == p) pos = 0;
  }
  position = pos;
}

// One frame of every lane, `k` frames into a stretch in which no line
// wraps: each lane's output is its line's cell, the damped feedback plus the
// bank's input goes back into that cell, and each bank's outputs are added
// in bank order.
inline void combs_frame(CombLanes& s, std::size_t k, float xl, float xr, float& wl, float& wr) {
  float c[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) c[i] = s.line[i][s.pos[i] + k];
  float sl = 0.0f, sr = 0.0f;
  for (std::size_t i = 0; i < ReverbEffect::kCombs; ++i) sl += c[i];
  for (std::size_t i = ReverbEffect::kCombs; i < kLanes; ++i) sr += c[i];
  wl = sl;
  wr = sr;
  for (std::size_t i = 0; i < kLanes; ++i) {
    s.store[i] = s.damp[i] * s.store[i] + s.keep[i] * c[i];
    s.line[i][s.pos[i] + k] = s.store[i] * s.fb[i] + (i < ReverbEffect::kCombs ? xl : xr);
  }
}

#if defined(__SSE2__)
// Four frames of every lane at once, the same arithmetic in the same order
// as combs_frame. The lanes go in four groups of four: a group's four lines
// are read as four vectors of four frames each (which give the bank sums
// directly, frame by frame, lane after lane), transposed to one vector of
// the group's lanes per frame for the recurrence, and transposed back to be
// written. The four groups' recurrences are independent, so their chains
// overlap. Returns the frames done, a multiple of four.
std::size_t combs_quads(CombLanes& s, const float* xl, const float* xr, float* wl, float* wr, std::size_t len) {
  __m128 st[4], damp[4], keep[4], fb[4];
  float* at[kLanes];
  for (std::size_t g = 0; g < 4; ++g) {
    st[g] = _mm_load_ps(s.store + 4 * g);
    damp[g] = _mm_load_ps(s.damp + 4 * g);
    keep[g] = _mm_load_ps(s.keep + 4 * g);
    fb[g] = _mm_load_ps(s.fb + 4 * g);
  }
  for (std::size_t i = 0; i < kLanes; ++i) at[i] = s.line[i] + s.pos[i];
  std::size_t k = 0;
  for (; k + 4 <= len; k += 4) {
    __m128 sum[2] = {_mm_setzero_ps(), _mm_setzero_ps()};
    const __m128 in[2] = {_mm_loadu_ps(xl + k), _mm_loadu_ps(xr + k)};
    // Each line is a stream of its own; ask for its cells a few cache lines
    // ahead, once per cache line.
    if ((k & 15) == 0)
      for (std::size_t i = 0; i < kLanes; ++i) _mm_prefetch(reinterpret_cast<const char*>(at[i] + k + 64), _MM_HINT_T0);
    for (std::size_t g = 0; g < 4; ++g) {
      const std::size_t bank = g / 2;
      float* p0 = at[4 * g] + k;
      float* p1 = at[4 * g + 1] + k;
      float* p2 = at[4 * g + 2] + k;
      float* p3 = at[4 * g + 3] + k;
      __m128 c0 = _mm_loadu_ps(p0), c1 = _mm_loadu_ps(p1), c2 = _mm_loadu_ps(p2), c3 = _mm_loadu_ps(p3);
      sum[bank] = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(sum[bank], c0), c1), c2), c3);
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      const __m128 x = in[bank];
      __m128 t = st[g];
      t = _mm_add_ps(_mm_mul_ps(damp[g], t), _mm_mul_ps(keep[g], c0));
      c0 = _mm_add_ps(_mm_mul_ps(t, fb[g]), _mm_shuffle_ps(x, x, _MM_SHUFFLE(0, 0, 0, 0)));
      t = _mm_add_ps(_mm_mul_ps(damp[g], t), _mm_mul_ps(keep[g], c1));
      c1 = _mm_add_ps(_mm_mul_ps(t, fb[g]), _mm_shuffle_ps(x, x, _MM_SHUFFLE(1, 1, 1, 1)));
      t = _mm_add_ps(_mm_mul_ps(damp[g], t), _mm_mul_ps(keep[g], c2));
      c2 = _mm_add_ps(_mm_mul_ps(t, fb[g]), _mm_shuffle_ps(x, x, _MM_SHUFFLE(2, 2, 2, 2)));
      t = _mm_add_ps(_mm_mul_ps(damp[g], t), _mm_mul_ps(keep[g], c3));
      c3 = _mm_add_ps(_mm_mul_ps(t, fb[g]), _mm_shuffle_ps(x, x, _MM_SHUFFLE(3, 3, 3, 3)));
      st[g] = t;
      _MM_TRANSPOSE4_PS(c0, c1, c2, c3);
      _mm_storeu_ps(p0, c0);
      _mm_storeu_ps(p1, c1);
      _mm_storeu_ps(p2, c2);
      _mm_storeu_ps(p3, c3);
    }
    _mm_storeu_ps(wl + k, sum[0]);
    _mm_storeu_ps(wr + k, sum[1]);
  }
  for (std::size_t g = 0; g < 4; ++g) _mm_store_ps(s.store + 4 * g, st[g]);
  return k;
}
#endif

// Every lane over a stretch of `len` frames in which no line wraps: each
// cell is read and then written once, so no frame reads what another frame
// of the stretch wrote.
void combs_stretch(CombLanes& s, const float* xl, const float* xr, float* wl, float* wr, std::size_t len) {
  std::size_t k = 0;
#if defined(__SSE2__)
  k = combs_quads(s, xl, xr, wl, wr, len);
#endif
  for (; k < len; ++k) combs_frame(s, k, xl[k], xr[k], wl[k], wr[k]);
}

// One all-pass over a stretch of values that its line does not wrap in:
// each value meets a cell it has not written, so the frames are independent.
inline void allpass_stretch(float* __restrict buf, float* __restrict v, std::size_t n, float fb) {
  for (std::size_t k = 0; k < n; ++k) {
    const float out = buf[k];
    buf[k] = fb * out + v[k];
    v[k] = out - v[k];
  }
}

void allpass_run(AllPass& a, float* v, std::size_t n) {
  std::size_t pos = a.position;
  const std::size_t size = a.buffer.size();
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min(n - done, size - pos);
    allpass_stretch(a.buffer.data() + pos, v + done, m, a.feedback);
    done += m;
    pos += m;
    if (pos == size) pos = 0;
  }
  a.position = pos;
}

}  // namespace

ReverbEffect::ReverbEffect(const std::size_t (&comb_lengths)[2][kCombs],
                           const std::size_t (&allpass_lengths)[2][kAllPasses], std::size_t predelay_frames) {
  std::size_t total = predelay_frames;
  for (int side = 0; side < 2; ++side) {
    for (std::size_t len : comb_lengths[side]) total += len;
    for (std::size_t len : allpass_lengths[side]) total += len;
  }
  lines_.assign(total, 0.0f);
  float* at = lines_.data();
  for (std::size_t i = 0; i < kCombs; ++i) {
    left_combs[i].buffer = {at, comb_lengths[0][i]};
    at += comb_lengths[0][i];
    right_combs[i].buffer = {at, comb_lengths[1][i]};
    at += comb_lengths[1][i];
  }
  for (std::size_t i = 0; i < kAllPasses; ++i) {
    left_allpasses[i].buffer = {at, allpass_lengths[0][i]};
    at += allpass_lengths[0][i];
    right_allpasses[i].buffer = {at, allpass_lengths[1][i]};
    at += allpass_lengths[1][i];
  }
  predelay = {at, predelay_frames};
}

ReverbEffect::ReverbEffect(const ReverbEffect& o)
    : BusEffect(o), predelay_position(o.predelay_position), mix(o.mix), lines_(o.lines_) {
  // The same lines at the same offsets of the copy's memory.
  const float* from = o.lines_.data();
  float* to = lines_.data();
  auto rebase = [&](std::span<float>& dst, std::span<float> src) { dst = {to + (src.data() - from), src.size()}; };
  for (std::size_t i = 0; i < kCombs; ++i) {
    left_combs[i] = o.left_combs[i];
    right_combs[i] = o.right_combs[i];
    rebase(left_combs[i].buffer, o.left_combs[i].buffer);
    rebase(right_combs[i].buffer, o.right_combs[i].buffer);
  }
  for (std::size_t i = 0; i < kAllPasses; ++i) {
    left_allpasses[i] = o.left_allpasses[i];
    right_allpasses[i] = o.right_allpasses[i];
    rebase(left_allpasses[i].buffer, o.left_allpasses[i].buffer);
    rebase(right_allpasses[i].buffer, o.right_allpasses[i].buffer);
  }
  rebase(predelay, o.predelay);
}

// Each frame's arithmetic is the per-frame recurrence. The combs of both
// banks are independent within a frame, so they run side by side as lanes;
// each bank's outputs are added in bank order. The all-passes follow in
// order on each frame's value.
void ReverbEffect::process_block(float* lr, std::size_t frames) {
  CombLanes lanes;
  Comb* combs[kLanes];
  for (std::size_t i = 0; i < kCombs; ++i) {
    combs[i] = &left_combs[i];
    combs[kCombs + i] = &right_combs[i];
  }
  for (std::size_t i = 0; i < kLanes; ++i) {
    lanes.line[i] = combs[i]->buffer.data();
    lanes.pos[i] = combs[i]->position;
    lanes.size[i] = combs[i]->buffer.size();
    lanes.store[i] = combs[i]->store;
    lanes.damp[i] = combs[i]->damping;
    lanes.keep[i] = 1.0f - combs[i]->damping;
    lanes.fb[i] = combs[i]->feedback;
  }
  const float m = mix;
  alignas(16) float in_l[kChunk], in_r[kChunk], wet_l[kChunk], wet_r[kChunk];
  for (std::size_t done = 0; done < frames; done += kChunk) {
    const std::size_t n = std::min(kChunk, frames - done);
    float* f = lr + 2 * done;
    predelay_run(predelay, predelay_position, f, in_l, in_r, n);
    for (std::size_t s0 = 0; s0 < n;) {
      std::size_t len = n - s0;
      for (std::size_t i = 0; i < kLanes; ++i) len = std::min(len, lanes.size[i] - lanes.pos[i]);
      combs_stretch(lanes, in_l + s0, in_r + s0, wet_l + s0, wet_r + s0, len);
      for (std::size_t i = 0; i < kLanes; ++i) {
        lanes.pos[i] += len;
        if (lanes.pos[i] == lanes.size[i]) lanes.pos[i] = 0;
      }
      s0 += len;
    }
    for (std::size_t k = 0; k < n; ++k) {
      wet_l[k] *= 0.125f;
      wet_r[k] *= 0.125f;
    }
    for (std::size_t i = 0; i < kAllPasses; ++i) {
      allpass_run(left_allpasses[i], wet_l, n);
      allpass_run(right_allpasses[i], wet_r, n);
    }
    for (std::size_t k = 0; k < n; ++k) {
      f[2 * k] = wet_l[k] * m + f[2 * k] * (1.0f - m);
      f[2 * k + 1] = wet_r[k] * m + f[2 * k + 1] * (1.0f - m);
    }
  }
  for (std::size_t i = 0; i < kLanes; ++i) {
    combs[i]->position = lanes.pos[i];
    combs[i]->store = lanes.store[i];
  }
}

std::unique_ptr<BusEffect> ReverbEffect::fresh_instance() const {
  auto p = std::make_unique<ReverbEffect>(*this);
  p->reset();
  return p;
}

std::uint64_t ReverbEffect::memory_frames() const {
  std::size_t comb = 0;
  for (const Comb& c : left_combs) comb = std::max(comb, c.buffer.size());
  for (const Comb& c : right_combs) comb = std::max(comb, c.buffer.size());
  return static_cast<std::uint64_t>(predelay.size()) + comb;
}

void ReverbEffect::reset() {
  std::fill(lines_.begin(), lines_.end(), 0.0f);
  for (Comb* bank : {left_combs, right_combs})
    for (std::size_t i = 0; i < kCombs; ++i) {
      bank[i].position = 0;
      bank[i].store = 0.0f;
    }
  for (AllPass* bank : {left_allpasses, right_allpasses})
    for (std::size_t i = 0; i < kAllPasses; ++i) bank[i].position = 0;
  predelay_position = 0;
}

Result<std::unique_ptr<ReverbEffect>> reverb_new(std::uint32_t rate, float room, float damp, float mix,
                                                 float predelay_ms) {
  if (rate == 0) return err(effect_rate_zero("reverb"));
  if (!(predelay_ms <= ReverbEffect::kMaxPredelayMs)) return err(effect_param_too_large("reverb_predelay", "1000 ms"));
  const float frate = static_cast<float>(rate);
  const float scale = std::max(frate / 44100.0f, 0.5f);
  const float feedback = 0.1f + 0.9f * std::clamp(room, 0.0f, 1.0f);
  const float damping = 0.5f * std::clamp(damp, 0.0f, 1.0f);
  std::size_t combs[2][ReverbEffect::kCombs], allpasses[2][ReverbEffect::kAllPasses];
  for (int side = 0; side < 2; ++side) {
    const std::uint32_t spread = side == 0 ? 0 : ReverbEffect::kStereoSpread;
    for (std::size_t i = 0; i < ReverbEffect::kCombs; ++i)
      combs[side][i] = scaled_length(ReverbEffect::kCombLengths[i] + spread, scale);
    for (std::size_t i = 0; i < ReverbEffect::kAllPasses; ++i)
      allpasses[side][i] = scaled_length(ReverbEffect::kAllPassLengths[i] + spread, scale);
  }
  const std::uint64_t p = std::max<std::uint64_t>(round_count(frate * std::max(predelay_ms, 0.0f) / 1000.0f), 1);
  auto rv = std::make_unique<ReverbEffect>(combs, allpasses, p);
  for (Comb* bank : {rv->left_combs, rv->right_combs})
    for (std::size_t i = 0; i < ReverbEffect::kCombs; ++i) {
      bank[i].feedback = feedback;
      bank[i].damping = damping;
    }
  rv->mix = std::clamp(mix, 0.0f, 1.0f);
  return rv;
}

}  // namespace velmora::fx
