/*
 * Adds a stereo reverb to interleaved frames. The input is mixed to mono and delayed, fed to two
 * banks of parallel damped combs, and each bank's average passes through a chain of all-passes
 * before being blended with the dry signal. All delay lines are slices of one allocation, so
 * copying has to re-aim the slices and resetting clears them in one fill. reverb_new validates the
 * settings and derives line lengths from the sample rate; processing relies on those lengths being
 * at least 1.
 */
#include "engine/dsp/reverb.hpp"

#include <algorithm>

#include "engine/dsp/effect_math.hpp"

namespace velmora::fx {

namespace {

std::size_t scaled_length(std::uint32_t len, float scale) {
  // A line of length 0 would leave the loops that advance up to a line's end with no progress to
  // make, so the minimum is 1.
  return std::max<std::uint64_t>(round_count(static_cast<float>(len) * scale), 1);
}

constexpr std::size_t kLanes = 2 * ReverbEffect::kCombs;  // left bank, then right
constexpr std::size_t kChunk = 256;

// One all-pass over a stretch of values that its line does not wrap in:
// each value meets a cell it has not written, so the frames are independent.
inline void allpass_stretch(float* __restrict buf, float* __restrict v, std::size_t n, float fb) {
  for (std::size_t k = 0; k < n; ++k) {
    // The old cell is read before it is overwritten, and v[k] still holds the input when the cell
    // is updated. With fb 0.5, cell 0.4 and input 1, the cell becomes 1.2 and the output -0.6.
    const float out = buf[k];
    buf[k] = fb * out + v[k];
    v[k] = out - v[k];
  }
}

void allpass_run(AllPass& a, float* v, std::size_t n) {
  std::size_t pos = a.position;
  const std::size_t size = a.buffer.size();
  for (std::size_t done = 0; done < n;) {
    // Cuts the run where the line wraps: 30 values from position 90 of a 100-cell line go as 10,
    // then 20.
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
  // The slices below point into this vector, so it must have its full size first and must not be
  // resized afterwards.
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

// A memberwise copy would leave the slices pointing into the source's memory, so both instances
// would write the same lines.
ReverbEffect::ReverbEffect(const ReverbEffect& o)
    : BusEffect(o),
      predelay_position(o.predelay_position),
      mix(o.mix),
      lines_(o.lines_) {
  // The same lines at the same offsets of the copy's memory.
  const float* from = o.lines_.data();
  float* to = lines_.data();
  auto rebase = [&](std::span<float>& dst, std::span<float> src) { dst = {to + (src.data() - from), src.size()}; };
  for (std::size_t i = 0; i < kCombs; ++i) {
    // The assignment also brings over the source's slice, so the rebase has to follow it.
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
  Comb* lanes[kLanes];
  for (std::size_t i = 0; i < kCombs; ++i) {
    lanes[i] = &left_combs[i];
    lanes[kCombs + i] = &right_combs[i];
  }
  float* line[kLanes];
  std::size_t pos[kLanes], size[kLanes];
  alignas(32) float store[kLanes], damp[kLanes], keep[kLanes], fb[kLanes];
  // Comb state is worked on in local arrays and written back to the combs only after the last
  // chunk.
  for (std::size_t i = 0; i < kLanes; ++i) {
    line[i] = lanes[i]->buffer.data();
    pos[i] = lanes[i]->position;
    size[i] = lanes[i]->buffer.size();
    store[i] = lanes[i]->store;
    damp[i] = lanes[i]->damping;
    keep[i] = 1.0f - lanes[i]->damping;
    fb[i] = lanes[i]->feedback;
  }
  float* ring = predelay.data();
  const std::size_t p = predelay.size(), half = p / 2;
  const float m = mix;
  float in_l[kChunk], in_r[kChunk], wet_l[kChunk], wet_r[kChunk];
  alignas(32) float cells[kChunk][kLanes];  // the lanes' outputs, then what they write back
  for (std::size_t done = 0; done < frames; done += kChunk) {
    const std::size_t n = std::min(kChunk, frames - done);
    float* f = lr + 2 * done;
    std::size_t ppos = predelay_position;
    for (std::size_t k = 0; k < n; ++k) {
      // The left side reads the oldest cell and the right side one half a ring ahead, so with a
      // 480-frame ring they hear the input 480 and 240 frames late. Both reads come before the
      // write. A one-cell ring gives both sides the same one-frame delay.
      std::size_t other = ppos + half;
      if (other >= p) other -= p;
      in_l[k] = ring[ppos];
      in_r[k] = ring[other];
      ring[ppos] = 0.5f * f[2 * k] + 0.5f * f[2 * k + 1];
      if (++ppos == p) ppos = 0;
    }
    predelay_position = ppos;
    for (std::size_t s0 = 0; s0 < n;) {
      std::size_t len = n - s0;
      // Takes the longest run in which no comb wraps. Within it no lane reads a cell the same run
      // has written, so all outputs can be loaded before anything is stored. Positions stay below
      // their sizes, so the run is at least one frame.
      for (std::size_t i = 0; i < kLanes; ++i) len = std::min(len, size[i] - pos[i]);
      for (std::size_t i = 0; i < kLanes; ++i) {
        const float* src = line[i] + pos[i];
        // Transposed so that one frame's lanes lie side by side in memory.
        for (std::size_t k = 0; k < len; ++k) cells[k][i] = src[k];
      }
      for (std::size_t k = 0; k < len; ++k) {
        float* c = cells[k];
        float sl = 0.0f, sr = 0.0f;
        // The sums must be taken first, because the loops below replace each comb output with the
        // value fed back into its line.
        for (std::size_t i = 0; i < kCombs; ++i) sl += c[i];
        for (std::size_t i = kCombs; i < kLanes; ++i) sr += c[i];
        wet_l[s0 + k] = sl;
        wet_r[s0 + k] = sr;
        const float xl = in_l[s0 + k], xr = in_r[s0 + k];
        // Two runs of eight lanes (a bank each), so each is straight-line
        // vector code.
        for (std::size_t i = 0; i < kCombs; ++i) {
          // A one-pole low-pass in the feedback path: higher damping keeps more of the previous
          // value, so high frequencies die away sooner.
          store[i] = damp[i] * store[i] + keep[i] * c[i];
          c[i] = store[i] * fb[i] + xl;
        }
        for (std::size_t i = kCombs; i < kLanes; ++i) {
          store[i] = damp[i] * store[i] + keep[i] * c[i];
          c[i] = store[i] * fb[i] + xr;
        }
      }
      for (std::size_t i = 0; i < kLanes; ++i) {
        float* dst = line[i] + pos[i];
        for (std::size_t k = 0; k < len; ++k) dst[k] = cells[k][i];
        pos[i] += len;
        if (pos[i] == size[i]) pos[i] = 0;
      }
      s0 += len;
    }
    for (std::size_t k = 0; k < n; ++k) {
      // Turns each bank's sum of eight combs into their mean.
      wet_l[k] *= 0.125f;
      wet_r[k] *= 0.125f;
    }
    for (std::size_t i = 0; i < kAllPasses; ++i) {
      allpass_run(left_allpasses[i], wet_l, n);
      allpass_run(right_allpasses[i], wet_r, n);
    }
    for (std::size_t k = 0; k < n; ++k) {
      // The frames still hold the dry input here, since the earlier stages wrote only to the rings
      // and scratch arrays.
      f[2 * k] = wet_l[k] * m + f[2 * k] * (1.0f - m);
      f[2 * k + 1] = wet_r[k] * m + f[2 * k + 1] * (1.0f - m);
    }
  }
  for (std::size_t i = 0; i < kLanes; ++i) {
    lanes[i]->position = pos[i];
    lanes[i]->store = store[i];
  }
}

std::unique_ptr<BusEffect> ReverbEffect::fresh_instance() const {
  // The copy keeps line lengths and settings, and the reset then drops the sound still ringing in
  // the source.
  auto p = std::make_unique<ReverbEffect>(*this);
  p->reset();
  return p;
}

void ReverbEffect::reset() {
  // Covers the combs, all-passes and pre-delay together, as they share this storage.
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
  // The negated comparison also refuses NaN.
  if (!(predelay_ms <= ReverbEffect::kMaxPredelayMs)) return err(effect_param_too_large("reverb_predelay", "1000 ms"));
  const float frate = static_cast<float>(rate);
  // Line lengths are stated for 44100 Hz and grow with the rate, but never shrink below half: 8000
  // Hz uses 0.5 instead of about 0.18.
  const float scale = std::max(frate / 44100.0f, 0.5f);
  // Room 0 gives 0.1, 0.5 gives 0.55 and 1 gives 1.0.
  const float feedback = 0.1f + 0.9f * std::clamp(room, 0.0f, 1.0f);
  const float damping = 0.5f * std::clamp(damp, 0.0f, 1.0f);
  std::size_t combs[2][ReverbEffect::kCombs], allpasses[2][ReverbEffect::kAllPasses];
  for (int side = 0; side < 2; ++side) {
    // Added before scaling, so the offset between the sides keeps its duration as the rate rises.
    const std::uint32_t spread = side == 0 ? 0 : ReverbEffect::kStereoSpread;
    for (std::size_t i = 0; i < ReverbEffect::kCombs; ++i)
      combs[side][i] = scaled_length(ReverbEffect::kCombLengths[i] + spread, scale);
    for (std::size_t i = 0; i < ReverbEffect::kAllPasses; ++i)
      allpasses[side][i] = scaled_length(ReverbEffect::kAllPassLengths[i] + spread, scale);
  }
  // 20 ms at 48000 Hz is 960 frames; zero or a negative time still gives one frame, which the ring
  // needs.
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
