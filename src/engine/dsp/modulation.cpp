/*
 * Computes gain and modulation values for tremolos, LFOs and automation envelopes at a given
 * instant. The scalar functions are the reference: they derive phase or time from the clock alone,
 * so no oscillator state survives between calls. The block functions read the clock for the first
 * frame, step the phase in a straight line from there, and return to the scalar functions wherever
 * that line would not match them. Envelopes are built once and scanned afresh on each evaluation.
 */
#include "engine/dsp/modulation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "engine/dsp/modulation_block.hpp"

namespace velmora {

namespace {
constexpr float kTwoPi = 6.2831855f;

// Seconds from `origin` to `now` in single precision, 0 when now is earlier.
float seconds_since(Instant origin, Instant now) {
  if (now <= origin) return 0.0f;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - origin).count();
  const auto whole = ns / 1000000000;
  const auto frac = ns % 1000000000;
  return static_cast<float>(whole) + static_cast<float>(frac) / 1e9f;
}
}  // namespace

LfoShape lfo_shape_from_text(std::string_view t) {
  if (t == "saw") return LfoShape::Saw;
  if (t == "square") return LfoShape::Square;
  if (t == "triangle") return LfoShape::Triangle;
  return LfoShape::Sine;
}

float lfo_value(const LfoState& lfo, Instant now) {
  if (!lfo.enabled) return 1.0f;
  const float p = std::fmod(seconds_since(lfo.origin, now) * lfo.speed, 1.0f);
  float w;
  switch (lfo.shape) {
    case LfoShape::Saw: w = 2.0f * std::fmod(p, 1.0f) - 1.0f; break;
    case LfoShape::Square: w = p < 0.5f ? 1.0f : -1.0f; break;
    // The quarter-turn offset starts the wave at its midpoint, falling: p = 0 gives q = 0.25 and w
    // = 0, p = 0.25 gives -1, p = 0.5 gives 0 and p = 0.75 gives 1.
    case LfoShape::Triangle: w = 4.0f * std::fabs(std::fmod(p + 0.25f, 1.0f) - 0.5f) - 1.0f; break;
    default: w = std::sin(kTwoPi * p); break;
  }
  const float v = (lfo.max - lfo.min) * ((w + 1.0f) * 0.5f) + lfo.min;
  return lfo.semitones ? std::exp2(v / 12.0f) : v;
}

float tremolo_gain(const TremoloState& t, Instant now) {
  const float secs = t.start ? seconds_since(*t.start, now) : 0.0f;
  const float s = std::sin(kTwoPi * std::fmod(secs * t.speed, 1.0f));
  const float d = std::clamp(t.depth, 0.0f, 1.0f);
  // With depth 0.4 the sine's peak gives 0.2 + 0.2 + 0.6 = 1 and its trough 0.2 - 0.2 + 0.6 = 0.6.
  // Without a start the sine is 0 and the gain rests at 1 - depth / 2.
  const float g = d * 0.5f + (s * d * 0.5f + (1.0f - d));
  return g > 0.0f ? g : 0.0f;
}

namespace {

Instant block_frame(Instant start, std::size_t k, std::uint32_t rate) {
  // Integer arithmetic on the absolute frame index keeps rounding from building up across blocks:
  // frame 441 at 44100 Hz is exactly 10,000,000 ns. The rate must not be 0, which both block
  // functions ensure.
  return start +
         std::chrono::nanoseconds(static_cast<std::int64_t>((static_cast<std::uint64_t>(k) * 1000000000ull) / rate));
}

// The phase accumulator of one block: x_k = p0 + k dp, where p0 is the
// formula's phase at the first frame and dp the step from one value to the
// next (`stride` frames) less whole turns (a whole turn changes no shape
// value, and keeps x small).
struct PhaseRamp {
  float p0 = 0.0f, dp = 0.0f;
  PhaseRamp(Instant origin, float speed, Instant first_frame, std::uint32_t rate, std::size_t stride) {
    p0 = std::fmod(seconds_since(origin, first_frame) * speed, 1.0f);
    const double step = static_cast<double>(speed) * static_cast<double>(stride) / rate;
    // A step of 1.2 turns becomes 0.2 and one of 0.9 becomes -0.1, so dp stays within half a turn
    // and may run against the sign of the speed.
    dp = static_cast<float>(step - std::nearbyint(step));
  }
  // (Through a 32-bit index: that conversion vectorises, a 64-bit one does not.)
  float at(std::size_t k) const { return p0 + static_cast<float>(static_cast<std::int32_t>(k)) * dp; }
};

}  // namespace

void tremolo_block(const TremoloState& t, Instant start, std::size_t first, std::uint32_t rate, std::size_t n,
                   float* out, std::size_t stride) {
  rate = rate ? rate : 1;
  const Instant first_frame = block_frame(start, first, rate);
  // The formula holds the phase at 0 until the start, which a straight ramp cannot follow if the
  // start falls inside the block.
  if (!t.start || first_frame < *t.start) {
    for (std::size_t k = 0; k < n; ++k) out[k] = tremolo_gain(t, block_frame(start, first + k * stride, rate));
    return;
  }
  const PhaseRamp ramp(*t.start, t.speed, first_frame, rate, stride);
  const float d = std::clamp(t.depth, 0.0f, 1.0f);
  const float half = d * 0.5f, floor_gain = 1.0f - d;
  for (std::size_t k = 0; k < n; ++k) {
    const float g = half + (sin_turns(ramp.at(k)) * half + floor_gain);
    out[k] = g > 0.0f ? g : 0.0f;
  }
}

void lfo_block(const LfoState& lfo, Instant start, std::size_t first, std::uint32_t rate, std::size_t n, float* out,
               std::size_t stride) {
  rate = rate ? rate : 1;
  const Instant first_frame = block_frame(start, first, rate);
  auto formula = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = from; k < to; ++k) out[k] = lfo_value(lfo, block_frame(start, first + k * stride, rate));
  };
  if (!lfo.enabled || lfo.semitones || first_frame < lfo.origin) return formula(0, n);
  const PhaseRamp ramp(lfo.origin, lfo.speed, first_frame, rate, stride);
  const float span = lfo.max - lfo.min, lo = lfo.min;
  if (lfo.shape == LfoShape::Sine) {
    for (std::size_t k = 0; k < n; ++k) out[k] = span * ((sin_turns(ramp.at(k)) + 1.0f) * 0.5f) + lo;
    return;
  }
  // The other shapes read the truncated remainder of the phase, which has
  // the sign of the speed.
  const bool down = lfo.speed < 0.0f;
  // Brings the ramp's phase back to the sign lfo_value would see, because the reduced step can
  // carry x across zero. For x = -0.3, a positive speed gives 0.7 and a negative one keeps -0.3.
  auto remainder = [&](std::size_t k) {
    const float x = ramp.at(k);
    float p = x - static_cast<float>(static_cast<std::int32_t>(x));
    p = !down && p < 0.0f ? p + 1.0f : p;
    return down && p > 0.0f ? p - 1.0f : p;
  };
  if (lfo.shape == LfoShape::Saw) {
    for (std::size_t k = 0; k < n; ++k) out[k] = span * ((2.0f * remainder(k) - 1.0f + 1.0f) * 0.5f) + lo;
  } else if (lfo.shape == LfoShape::Square) {
    for (std::size_t k = 0; k < n; ++k) out[k] = span * (((remainder(k) < 0.5f ? 1.0f : -1.0f) + 1.0f) * 0.5f) + lo;
  } else {
    for (std::size_t k = 0; k < n; ++k) {
      float q = remainder(k) + 0.25f;
      q = q >= 1.0f ? q - 1.0f : q;
      out[k] = span * ((4.0f * std::fabs(q - 0.5f) - 1.0f + 1.0f) * 0.5f) + lo;
    }
  }
  // Saw, square and triangle jump at whole and half turns: the frames on
  // either side of each take the formula, so a jump lands on the frame the
  // clock gives it.
  const float x0 = ramp.at(0), x1 = ramp.at(n - 1);
  const float lo_x = std::min(x0, x1), hi_x = std::max(x0, x1);
  // Edges are the multiples of 0.5, searched half a turn beyond both ends so that one just outside
  // the block is still handled: phases 0.3 to 0.9 visit 0, 0.5 and 1.
  const double first_edge = std::ceil(static_cast<double>(lo_x) * 2.0 - 1.0) / 2.0;
  if ((hi_x - lo_x) * 2.0f > 64.0f) return formula(0, n);
  for (double b = first_edge; b <= static_cast<double>(hi_x) + 0.5; b += 0.5) {
    if (ramp.dp == 0.0f) break;
    // Solves the ramp for the frame at which it meets the edge, then recomputes up to two frames
    // on each side. With p0 = 0.25 and dp = 1/128, edge 0.5 falls at frame 32 and frames 30 to 34
    // are replaced. The zero-step test above keeps this division valid.
    const double kb = (b - ramp.p0) / ramp.dp;
    const double from = std::max(0.0, std::floor(kb) - 2.0);
    const double to = std::min(static_cast<double>(n), std::floor(kb) + 3.0);
    if (from < to) formula(static_cast<std::size_t>(from), static_cast<std::size_t>(to));
  }
}

AutomationEnvelope make_automation_envelope(std::vector<AutomationPoint> points, Instant start, bool looping,
                                            bool pitch) {
  AutomationEnvelope env;
  float length = 0.0f;
  // Must run before the points are moved away.
  for (const AutomationPoint& p : points) length = std::max(length, p.time);
  env.points = std::move(points);
  env.start = start;
  env.length = length;
  env.looping = looping;
  env.pitch = pitch;
  env.enabled = true;
  return env;
}

float automation_value(const AutomationEnvelope& env, Instant now) {
  if (!env.enabled || env.points.empty()) return 1.0f;
  const auto& pts = env.points;
  float t = seconds_since(env.start, now);
  float v;
  if (env.looping && env.length > 0.0f) t = std::fmod(t, env.length);
  // At exactly the length the scan still applies.
  if (!env.looping && t > env.length) {
    v = pts.back().value;
  } else {
    // For points (1 s, 0.2) and (3 s, 0.8), t = 2 stops with left 0 and right 1 and gives 0.5.
    // Before the first point both stay 0, so its value holds.
    std::size_t left = 0, right = 0;
    bool stopped = false;
    for (std::size_t i = 0; i < pts.size(); ++i) {
      if (t >= pts[i].time) left = i;
      if (pts[i].time >= t) {
        right = i;
        stopped = true;
        break;
      }
    }
    if (!stopped) right = 0;
    const AutomationPoint& a = pts[left];
    const AutomationPoint& b = pts[right];
    if (a.time == b.time) {
      // Of two points at one time the one listed first holds.
      v = pts[std::min(left, right)].value;
    } else {
      v = a.value + (b.value - a.value) * ((t - a.time) / (b.time - a.time));
    }
  }
  return env.pitch ? std::exp2(v / 12.0f) : v;
}

}  // namespace velmora
