#include "engine/tracks/voice.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/finite_samples.hpp"
#include "base/log_sink.hpp"
#include "engine/dsp/modulation_block.hpp"
#include "engine/dsp/pan_law.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

namespace {

constexpr float kEps = 1e-4f;
constexpr float kPi = 3.14159265358979f;
constexpr float kQuarterPi = kPi / 4.0f;

Vec3 sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
float dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 normalised_or_forward(const Vec3& v) {
  const float len = std::sqrt(dot(v, v));
  if (len > 1e-5f) return {v[0] / len, v[1] / len, v[2] / len};
  return {0.0f, 0.0f, 1.0f};
}

double seconds_between(std::int64_t from_ns, std::int64_t to_ns) {
  return to_ns > from_ns ? static_cast<double>(to_ns - from_ns) * 1e-9 : 0.0;
}

float peak_of(float l, float r) {
  const float al = std::fabs(l), ar = std::fabs(r);
  if (std::isnan(al)) return ar;
  if (std::isnan(ar)) return al;
  return al > ar ? al : ar;
}

// The controls of one frame (or of one block): the cells read plainly, which
// the idle voice's test reads every block on their own (small enough to be
// set up with a few stores), and the records read through a sequence.
struct PlainControls {
  float gain = 1.0f;
  float pan = 0.0f;
  bool track_fx = false, bus_fx = false, master_fx = false;
  bool send = false;
  bool duck = false;
  bool has_bus = false;
  float bus_gain = 1.0f;
  std::uint8_t mode = 0;
  float air_absorption = 0.0f;
  float occlusion = 0.0f;
  std::uint32_t rate = 1;
};

struct Controls : PlainControls {
  std::optional<LfoState> pan_lfo;
  TremoloState tremolo;
  Vec3 source{0, 0, 0}, listener{0, 0, 0}, forward{0, 0, 1}, up{0, 1, 0};

  bool lfo_pan() const { return pan_lfo && pan_lfo->enabled; }
};

// A cell as the handles hold it (a shared pointer) or as a block holds it.
template <class T>
T& cell_of(const std::shared_ptr<T>& p) {
  return *p;
}
template <class T>
T& cell_of(std::shared_ptr<T>& p) {
  return *p;
}
template <class T>
T& cell_of(T& v) {
  return v;
}

// The cells read plainly (atomics and snapshots), from the handles or from
// their block (which has the same names).
template <class Cells>
void read_plain_controls(const Cells& h, PlainControls& c) {
  c.gain = cell_of(h.gain).load(std::memory_order_relaxed);
  c.pan = cell_of(h.pan).load(std::memory_order_relaxed);
  c.track_fx = cell_of(h.track_effects).present();
  c.bus_fx = cell_of(h.bus_effects).present();
  c.master_fx = cell_of(h.master_effects).present();
  c.send = cell_of(h.sidechain_send).present();
  if (cell_of(h.duck).present()) {
    auto d = cell_of(h.duck).read();
    c.duck = d && d->attached();
  }
  if (cell_of(h.bus).present()) {
    auto b = cell_of(h.bus).read();
    if (b && *b) {
      c.has_bus = true;
      c.bus_gain = (*b)->gain();
    }
  }
  c.mode = cell_of(h.spatial_mode).load(std::memory_order_relaxed);
  c.air_absorption = cell_of(h.air_absorption).load(std::memory_order_relaxed);
  c.occlusion = cell_of(h.occlusion).load(std::memory_order_relaxed);
  c.rate = std::max<std::uint32_t>(cell_of(h.output_rate).load(std::memory_order_relaxed), 1);
}

// The handles' block when every track cell of theirs lies in it.
VoiceCells* cells_in_block(const VoiceHandles& h) {
  VoiceCells* b = h.cells.get();
  if (!b) return nullptr;
  const bool all = h.gain.get() == &b->gain && h.pan.get() == &b->pan && h.spatial_mode.get() == &b->spatial_mode &&
                   h.air_absorption.get() == &b->air_absorption && h.occlusion.get() == &b->occlusion &&
                   h.output_rate.get() == &b->output_rate && h.peak.get() == &b->peak &&
                   h.track_effects.get() == &b->track_effects && h.bus_effects.get() == &b->bus_effects &&
                   h.master_effects.get() == &b->master_effects && h.sidechain_send.get() == &b->sidechain_send &&
                   h.duck.get() == &b->duck && h.bus.get() == &b->bus && h.pan_lfo.get() == &b->pan_lfo &&
                   h.tremolo.get() == &b->tremolo && h.position.get() == &b->position;
  return all ? b : nullptr;
}

// The records read through a sequence: the pan LFO, the tremolo and the
// source's and the listener's placement.
void read_sequenced_controls(const VoiceHandles& h, Controls& c) {
  c.pan_lfo = h.pan_lfo->load();
  c.tremolo = h.tremolo->load();
  c.source = h.position->load();
  c.listener = h.listener_position->load();
  c.forward = h.listener_forward->load();
  c.up = h.listener_up->load();
}

Controls read_controls(const VoiceHandles& h) {
  Controls c;
  read_plain_controls(h, c);
  read_sequenced_controls(h, c);
  return c;
}

bool plain_controls_need_processing(const PlainControls& c) {
  if (c.track_fx || c.bus_fx || c.master_fx || c.send || c.duck) return true;
  if (std::fabs(c.pan) > kEps) return true;
  if (c.has_bus && std::fabs(c.bus_gain - 1.0f) > kEps) return true;
  if (std::fabs(c.gain - 1.0f) > kEps) return true;
  if (c.mode != 0) return true;
  return std::fabs(c.air_absorption) > kEps || std::fabs(c.occlusion) > kEps;
}

bool sequenced_controls_need_processing(const Controls& c) {
  if (c.tremolo.active() || c.lfo_pan()) return true;
  const Vec3 d = sub(c.source, c.listener);
  return dot(d, d) > 1e-6f;
}

bool needs_processing(const Controls& c) {
  return plain_controls_need_processing(c) || sequenced_controls_need_processing(c);
}

// Everything of the placement (listener frame, occlusion, distance, the
// low-pass and the pan law) that depends neither on the frame nor on the pan.
struct Placement {
  ListenerFrame lf;
  float occ = 0.0f;
  bool attenuated = false;
  float g = 1.0f;
  bool lowpass = false;
  float a = 0.0f;
};

Placement placement(const Controls& c, const OcclusionZoneList* zones) {
  Placement p;
  p.lf = listener_frame(c.listener, c.forward, c.up, c.source);
  float zone_occ = 0.0f, zone_air = 0.0f;
  if (zones) {
    for (const auto& z : *zones) {
      if (z.contains(c.source) || z.contains(c.listener)) {
        zone_occ = std::max(zone_occ, z.occlusion);
        zone_air = std::max(zone_air, z.air);
      }
    }
  }
  p.occ = std::clamp(c.occlusion + zone_occ, 0.0f, 1.0f);
  p.attenuated = p.occ > kEps || p.lf.distance > 1.0001f;
  p.g = p.attenuated ? distance_gain(p.occ, p.lf.distance) : 1.0f;
  const float air = std::clamp(c.air_absorption + zone_air, 0.0f, 1.0f);
  p.lowpass = air > kEps || p.attenuated;
  if (p.lowpass) {
    const float w = 2.0f * kPi * lowpass_cutoff(p.occ, p.lf.distance, air) / static_cast<float>(c.rate);
    p.a = w / (1.0f + w);
  }
  return p;
}

struct PanLaw {
  bool active = false;
  float cl = 1.0f, cr = 1.0f;
};

// The live pan law (pan_law.hpp) at the final pan: the track's pan plus the
// azimuth pan. An inactive pan (both within 1e-4 of 0) leaves the levels.
PanLaw pan_law(float p, float azimuth_pan) {
  PanLaw law;
  const float final_pan = std::clamp(p + azimuth_pan, -1.0f, 1.0f);
  law.active = std::fabs(final_pan) > kEps || std::fabs(azimuth_pan) > kEps;
  if (law.active) {
    const PanGains g = live_pan_gains(final_pan);
    law.cl = g.left;
    law.cr = g.right;
  }
  return law;
}

// The live pan law over a stretch, as pan_law gives it frame by frame
// (within float rounding): min(1, cos u -+ sin u), u = final pan x pi/4,
// from polynomials in u, branch-free so the loop vectorises. `out_l` may be
// `pans`.
void pan_gains(const float* pans, float azimuth_pan, std::size_t n, float* out_l, float* out_r) {
  const bool azimuth = std::fabs(azimuth_pan) > kEps;
  for (std::size_t k = 0; k < n; ++k) {
    float f = pans[k] + azimuth_pan;
    f = f < -1.0f ? -1.0f : f;
    f = f > 1.0f ? 1.0f : f;
    const bool active = azimuth || std::fabs(f) > kEps;
    const float u = f * kQuarterPi, u2 = u * u;
    const float su = u * (1.0f + u2 * (-1.0f / 6 + u2 * (1.0f / 120 + u2 * (-1.0f / 5040 + u2 * (1.0f / 362880)))));
    const float cu = 1.0f + u2 * (-0.5f + u2 * (1.0f / 24 + u2 * (-1.0f / 720 + u2 * (1.0f / 40320))));
    const float l = cu - su, r = cu + su;
    out_l[k] = active ? (l < 0.0f ? 0.0f : l > 1.0f ? 1.0f : l) : 1.0f;
    out_r[k] = active ? (r < 0.0f ? 0.0f : r > 1.0f ? 1.0f : r) : 1.0f;
  }
}

// The instants of a block's frames one after another, as frame_instant
// gives them, without a division per frame.
struct FrameClock {
  std::int64_t base_ns;
  std::uint64_t rate, q, rem, step_q, step_r;
  FrameClock(Instant start, std::size_t first, std::uint32_t r) {
    rate = r ? r : 1;
    base_ns = instant_ns(start);
    const std::uint64_t f = static_cast<std::uint64_t>(first) * 1000000000ull;
    q = f / rate;
    rem = f % rate;
    step_q = 1000000000ull / rate;
    step_r = 1000000000ull % rate;
  }
  std::int64_t ns() const { return base_ns + static_cast<std::int64_t>(q); }
  Instant instant() const { return instant_from_ns(ns()); }
  void advance() {
    q += step_q;
    rem += step_r;
    if (rem >= rate) {
      ++q;
      rem -= rate;
    }
  }
  void advance_by(std::uint64_t frames) {
    q += frames * step_q;
    rem += frames * step_r;
    q += rem / rate;
    rem %= rate;
  }
};

// Gains drawn as straight lines between knots, one every `spacing` frames
// (a power of two): a line between the true values at its ends stays
// within h^2/8 x max|g''| of a gain g between them (h the spacing in
// seconds), which is what the spacing is chosen by.
constexpr float kKnotError = 4e-6f;  // below -100 dBFS at unit gain
constexpr std::size_t kMaxKnotSpacing = 64;
constexpr std::size_t kMinKnotSpacing = 4;  // closer knots save nothing
constexpr std::size_t kMaxKnots = kModulationBlock / kMinKnotSpacing + 1;
constexpr double kTwoPiD = 6.283185307179586;
constexpr double kQuarterPiD = kTwoPiD / 8.0;

// The widest knot spacing at which lines stay within kKnotError of a gain
// whose second derivative in time stays within `curvature` (per second
// squared); 1 when even kMinKnotSpacing is too wide.
std::size_t knot_spacing(double curvature, std::uint32_t rate) {
  for (std::size_t s = kMaxKnotSpacing; s >= kMinKnotSpacing; s /= 2) {
    const double h = static_cast<double>(s) / rate;
    if (h * h / 8.0 * curvature <= kKnotError) return s;
  }
  return 1;
}

// The knots a stretch of m frames needs: one at every spacing-th frame and
// one past the last (the next stretch's first frame, or beyond).
std::size_t knot_count(std::size_t m, std::size_t spacing) { return (m + spacing - 1) / spacing + 1; }

// out[k], k < m, on the lines between knots (knots[i] at frame i x spacing);
// segments whose `skip` entry is set are left alone.
void expand_knots(const float* knots, std::size_t spacing, std::size_t m, const bool* skip, float* out) {
  const float inv = 1.0f / static_cast<float>(spacing);
  for (std::size_t i = 0, at = 0; at < m; ++i, at += spacing) {
    if (skip && skip[i]) continue;
    const std::size_t len = std::min(spacing, m - at);
    const float a = knots[i], d = (knots[i + 1] - knots[i]) * inv;
    float* o = out + at;
    for (std::size_t j = 0; j < len; ++j) o[j] = a + d * static_cast<float>(static_cast<std::int32_t>(j));
  }
}

// The pan gains of a pan LFO over a stretch of m frames, within kKnotError
// of lfo_block and pan_gains frame by frame. A sine's gains run on lines
// between knots; a segment where the final pan may reach the clamp or the
// dead centre (the law bends sharply at both), and every frame of a fast
// LFO or of another shape, take the per-frame values.
void lfo_pan_gains(const LfoState& lfo, float azimuth_pan, Instant start, std::size_t first, std::uint32_t rate,
                   std::size_t m, float* gl, float* gr) {
  auto per_frame = [&](std::size_t at, std::size_t len) {
    lfo_block(lfo, start, first + at, rate, len, gl + at);
    pan_gains(gl + at, azimuth_pan, len, gl + at, gr + at);
  };
  // The LFO value moves at most amp w per second, and bends at most amp w^2;
  // a side's gain, sqrt(2) cos(pi/4 +- u) away from its cap, bends at most
  // sqrt(2) (k^2 slope^2 + k amp w^2), k = pi/4.
  const double amp = 0.5 * std::fabs(static_cast<double>(lfo.max) - lfo.min);
  const double w = kTwoPiD * std::fabs(static_cast<double>(lfo.speed));
  const double slope = amp * w;
  const double curvature = 1.4142135623730951 * (kQuarterPiD * kQuarterPiD * slope * slope + kQuarterPiD * amp * w * w);
  const bool line = lfo.shape == LfoShape::Sine && !lfo.semitones && frame_instant(start, first, rate) >= lfo.origin;
  const std::size_t spacing = line ? knot_spacing(curvature, rate) : 1;
  if (spacing < kMinKnotSpacing) return per_frame(0, m);
  const std::size_t nk = knot_count(m, spacing);
  float pans[kMaxKnots], kl[kMaxKnots], kr[kMaxKnots];
  bool off_line[kMaxKnots];
  lfo_block(lfo, start, first, rate, nk, pans, spacing);
  pan_gains(pans, azimuth_pan, nk, kl, kr);
  // Between two knots the pan stays within `margin` of either.
  const float margin = static_cast<float>(slope * static_cast<double>(spacing) / rate) + 1e-5f;
  for (std::size_t i = 0; i < nk; ++i) {
    const float f = std::fabs(pans[i] + azimuth_pan);
    off_line[i] = !(f < 1.0f - margin && f > kEps + margin);
  }
  for (std::size_t i = 0; i + 1 < nk; ++i) off_line[i] = off_line[i] || off_line[i + 1];
  expand_knots(kl, spacing, m, off_line, gl);
  expand_knots(kr, spacing, m, off_line, gr);
  for (std::size_t i = 0, at = 0; at < m; ++i, at += spacing)
    if (off_line[i]) per_frame(at, std::min(spacing, m - at));
}

// The tremolo's gains over a stretch of m frames, within kKnotError of
// tremolo_block: on lines between knots unless the tremolo is too fast or
// starts inside the stretch.
void tremolo_gains(const TremoloState& t, Instant start, std::size_t first, std::uint32_t rate, std::size_t m,
                   float* g) {
  const double amp = 0.5 * std::clamp(static_cast<double>(t.depth), 0.0, 1.0);
  const double w = kTwoPiD * std::fabs(static_cast<double>(t.speed));
  const bool line = t.start && frame_instant(start, first, rate) >= *t.start;
  const std::size_t spacing = line ? knot_spacing(amp * w * w, rate) : 1;
  if (spacing < kMinKnotSpacing) return tremolo_block(t, start, first, rate, m, g);
  float knots[kMaxKnots];
  tremolo_block(t, start, first, rate, knot_count(m, spacing), knots, spacing);
  expand_knots(knots, spacing, m, nullptr, g);
}

// The duck over a chunk, stretch by stretch, two frames per step of its
// serial chain.
//
// One frame's step moves the gain g towards the target t by the attack
// factor ka when g > t, else by the release factor kr: A(g) = ka g + (1 - ka) t
// or R(g) = kr g + (1 - kr) t. Both lines meet at g = t, so with ka <= kr the
// step is min(A(g), R(g)) (and max with ka > kr: the run then keeps -g and
// -t, for which it is the min again). A step is increasing in g, so two steps
// are the min of the four compositions of A and R, each a line in g whose
// factor is chunk-constant (ka ka, ka kr, kr kr) and whose offset comes from
// the two targets: the gain two frames on is three multiplies and adds side
// by side and two mins, the targets' part worked out ahead for the stretch.
// Frames one period apart share the factors of the period 1 / rate (the clock
// puts them a nanosecond closer or further, which moves the gain by far less
// than its rounding); the chunk's first frame, after whatever time passed
// since the gain was last stepped, takes its own.
struct DuckRun {
  DuckState& d;
  SidechainBus::Reader rd;
  std::uint32_t rate;
  std::size_t n;
  float cur;
  std::int64_t last;
  FrameClock clock;
  float sign;  // 1 with ka <= kr, else -1: the run keeps sign x gain
  float ka, kr, ca, cr;
  float first_ka, first_kr;
  float ratio, threshold, depth;
  bool traced;
  // Per frame of the stretch: the levels, then sign x target; per pair of
  // frames: the offsets of the first frame's two lines and of the pair's
  // three (the caller's stack, left uninitialised).
  struct Frames {
    float level[kModulationBlock];
    float target[kModulationBlock];
    float a0[kModulationBlock / 2], r0[kModulationBlock / 2];
    float aa[kModulationBlock / 2], mid[kModulationBlock / 2], rr[kModulationBlock / 2];
  };
  Frames& fr;
  std::size_t j0 = 0, pairs = 0;

  DuckRun(DuckState& state, Frames& frames_buf, VoiceProcessor::DuckFactors& factors, std::uint64_t& round_seen,
          Instant start, std::size_t first, std::uint32_t r, std::size_t frames)
      : d(state), rate(r), n(frames), clock(start, first, r), fr(frames_buf) {
    if (d.level) rd = d.level->reader(round_seen);
    cur = d.current.load(std::memory_order_relaxed);
    last = d.last_update_ns.load(std::memory_order_relaxed);
    const float tc_a = std::max(d.attack, 1e-4f), tc_r = std::max(d.release, 1e-4f);
    if (factors.attack != d.attack || factors.release != d.release || factors.rate != r) {
      const auto period = static_cast<float>(1.0 / static_cast<double>(r));
      factors = {d.attack, d.release, r, std::exp(-period / tc_a), std::exp(-period / tc_r)};
    }
    ka = factors.k_attack;
    kr = factors.k_release;
    ca = 1.0f - ka;
    cr = 1.0f - kr;
    sign = ka <= kr ? 1.0f : -1.0f;
    // The first frame: one period after the last step (the common case),
    // else its own factors.
    const std::int64_t since = clock.ns() - last;
    const auto step = static_cast<std::int64_t>(clock.step_q);
    if (since == step || since == step + 1) {
      first_ka = ka;
      first_kr = kr;
    } else {
      const float dt = static_cast<float>(seconds_between(last, clock.ns()));
      first_ka = std::exp(-dt / tc_a);
      first_kr = std::exp(-dt / tc_r);
    }
    ratio = d.ratio;
    threshold = d.threshold;
    depth = 1.0f - d.min_gain;
    traced = rd.bus && rd.fresh && rd.len >= n;
  }

  // The targets of frames at0 .. at0 + m - 1 and the offsets of their pairs
  // (stretches in order).
  void stretch(std::size_t at0, std::size_t m) {
    const float* level = fr.level;
    // The clock stands on the frame before frame at0 (on frame 0 at first).
    if (traced) {
      level = rd.trace() + at0;
    } else {
      FrameClock at(clock);
      if (at0 > 0) at.advance();
      for (std::size_t j = 0; j < m; ++j, at.advance()) fr.level[j] = rd.bus ? rd.at(at0 + j, at.ns(), rate) : 0.0f;
    }
    const std::size_t advanced = at0 == 0 ? m - 1 : m;
    clock.advance_by(advanced);
    last = clock.ns();
    float* t = fr.target;
    const float sd = sign * depth;
    for (std::size_t j = 0; j < m; ++j) t[j] = sign - sd * std::min(ratio * std::max(level[j] - threshold, 0.0f), 1.0f);
    // The chunk's first frame steps on its own; then pairs; an odd frame
    // left at the end steps on its own.
    j0 = at0 == 0 ? 1 : 0;
    pairs = (m - j0) / 2;
    const float kaca = ka * ca, krca = kr * ca, kacr = ka * cr, krcr = kr * cr;
    const float* s = t + j0;
    for (std::size_t q = 0; q < pairs; ++q) {
      const float s0 = s[2 * q], s1 = s[2 * q + 1];
      fr.a0[q] = ca * s0;
      fr.r0[q] = cr * s0;
      fr.aa[q] = kaca * s0 + ca * s1;
      fr.rr[q] = krcr * s0 + cr * s1;
      fr.mid[q] = std::min(krca * s0 + cr * s1, kacr * s0 + ca * s1);
    }
  }

  static float one_step(float g, float t, float fa, float frl) {
    return std::min(g * fa + t * (1.0f - fa), g * frl + t * (1.0f - frl));
  }

  // The stretch's gains: frame(k, gain) for k = 0 .. m - 1 in order.
  template <class Frame>
  void run(std::size_t m, Frame&& frame) {
    float g = sign * cur;
    const float* t = fr.target;
    std::size_t k = 0;
    if (j0 == 1) {
      g = one_step(g, t[0], first_ka, first_kr);
      frame(0, sign * g);
      k = 1;
    }
    const float kaa = ka * ka, kmid = ka * kr, krr = kr * kr;
    for (std::size_t q = 0; q < pairs; ++q, k += 2) {
      const float g1 = std::min(ka * g + fr.a0[q], kr * g + fr.r0[q]);
      const float g2 = std::min(std::min(kaa * g + fr.aa[q], kmid * g + fr.mid[q]), krr * g + fr.rr[q]);
      frame(k, sign * g1);
      frame(k + 1, sign * g2);
      g = g2;
    }
    if (k < m) {
      g = one_step(g, t[k], ka, kr);
      frame(k, sign * g);
    }
    cur = sign * g;
  }

  // The stretch's gains on its frames, on their own.
  void apply(float* f, std::size_t m) {
    run(m, [f](std::size_t k, float g) {
      f[2 * k] *= g;
      f[2 * k + 1] *= g;
    });
  }

  void finish() {
    d.current.store(cur, std::memory_order_relaxed);
    d.last_update_ns.store(last, std::memory_order_relaxed);
  }
};

// The duck step (when a DuckRun is given) and the shaping of the plain
// (non-binaural) path over a stretch, its constants hoisted: pan gains per
// frame (PerFrame), one pair for the whole stretch, or none (null), then the
// distance gain, the low-pass, the gain and the bus gain.
template <bool PerFrame, bool Duck>
void shape_stretch(float* lr, std::size_t n, const Controls& c, const Placement& p, const float* gl, const float* gr,
                   float& lp_l, float& lp_r, DuckRun* duck) {
  float ll = lp_l, lrs = lp_r;
  const bool scale_pan = gl != nullptr, scale_dist = p.attenuated;
  auto frame = [&](std::size_t k, float g) {
    float l = lr[2 * k], r = lr[2 * k + 1];
    if constexpr (Duck) {
      l *= g;
      r *= g;
    }
    if (scale_pan) {
      l *= gl[PerFrame ? k : 0];
      r *= gr[PerFrame ? k : 0];
    }
    if (scale_dist) {
      l *= p.g;
      r *= p.g;
    }
    if (p.lowpass) {
      ll += p.a * (l - ll);
      l = ll;
      lrs += p.a * (r - lrs);
      r = lrs;
    }
    l *= c.gain;
    r *= c.gain;
    if (c.has_bus) {
      l *= c.bus_gain;
      r *= c.bus_gain;
    }
    lr[2 * k] = l;
    lr[2 * k + 1] = r;
  };
  if constexpr (Duck)
    duck->run(n, frame);
  else
    for (std::size_t k = 0; k < n; ++k) frame(k, 1.0f);
  lp_l = ll;
  lp_r = lrs;
}

void shape_frames(float* lr, std::size_t n, const Controls& c, const Placement& p, const float* gl, const float* gr,
                  float& lp_l, float& lp_r, bool per_frame, DuckRun* duck) {
  if (per_frame)
    duck ? shape_stretch<true, true>(lr, n, c, p, gl, gr, lp_l, lp_r, duck)
         : shape_stretch<true, false>(lr, n, c, p, gl, gr, lp_l, lp_r, duck);
  else
    duck ? shape_stretch<false, true>(lr, n, c, p, gl, gr, lp_l, lp_r, duck)
         : shape_stretch<false, false>(lr, n, c, p, gl, gr, lp_l, lp_r, duck);
}

// The same shaping on one frame: the frame road (the per-frame processing
// and the binaural path use it). It stays beside the block road above on
// purpose: the block road is this road with its constants hoisted out of the
// frame loop, and the tests hold the two to one output.
struct PlaceStep {
  const Controls& c;
  const Placement& p;
  VoiceProcessor& voice;
  float& lp_l;
  float& lp_r;

  void run(float& l, float& r, const PanLaw& law) const {
    const bool binaural = c.mode != 0 && (p.lf.distance > kEps || law.active);
    if (binaural) {
      const float m = (l + r) * 0.5f;
      // Prepared on the first frame that takes this path.
      if (BinauralVoice* renderer = voice.binaural()) {
        const Vec3 dir{-p.lf.x, -p.lf.y, -p.lf.z};
        renderer->process_frame(m, dir, p.g, l, r);
      } else {
        l = law.active ? m * law.cl : m;
        r = law.active ? m * law.cr : m;
        if (p.attenuated) {
          l *= p.g;
          r *= p.g;
        }
      }
    } else {
      if (law.active) {
        l *= law.cl;
        r *= law.cr;
      }
      if (p.attenuated) {
        l *= p.g;
        r *= p.g;
      }
    }
    if (p.lowpass) {
      lp_l += p.a * (l - lp_l);
      l = lp_l;
      lp_r += p.a * (r - lp_r);
      r = lp_r;
    }
    l *= c.gain;
    r *= c.gain;
    if (c.has_bus) {
      l *= c.bus_gain;
      r *= c.bus_gain;
    }
  }
};

// One frame through a chain: the chain's block call over that frame.
void run_frame(const EffectChain& chain, float& l, float& r) {
  float f[2] = {l, r};
  run_effect_chain(chain, f, 1);
  l = f[0];
  r = f[1];
}

// One step of the duck gain towards its target with decay factor k, as
// current k + target (1 - k), frame by frame: the formula the block road
// (DuckRun) follows within rounding.
inline float decay_toward(float current, float target, float k) { return current * k + target * (1.0f - k); }

struct DuckStep {
  static float next_gain(const DuckState& d, float level, float dt, float current) {
    const float x = std::min(d.ratio * std::max(level - d.threshold, 0.0f), 1.0f);
    const float target = 1.0f - (1.0f - d.min_gain) * x;
    const float tc = current > target ? d.attack : d.release;
    return decay_toward(current, target, std::exp(-dt / std::max(tc, 1e-4f)));
  }
};

}  // namespace

ListenerFrame listener_frame(const Vec3& listener, const Vec3& forward, const Vec3& up, const Vec3& source) {
  const Vec3 f = normalised_or_forward(forward);
  const Vec3 u = normalised_or_forward(up);
  const Vec3 right = normalised_or_forward(cross(f, u));
  const Vec3 v = normalised_or_forward(cross(right, f));
  const Vec3 d = sub(source, listener);
  ListenerFrame lf;
  lf.x = dot(right, d);
  lf.y = dot(v, d);
  lf.z = dot(f, d);
  lf.distance = std::sqrt(lf.x * lf.x + lf.y * lf.y + lf.z * lf.z);
  lf.azimuth_pan = std::clamp(std::atan2(lf.x, lf.z) / (kPi / 2.0f), -1.0f, 1.0f);
  return lf;
}

float distance_gain(float occ, float distance) {
  return (1.0f - 0.7f * occ) / (1.0f + 0.6f * std::max(distance - 1.0f, 0.0f));
}

float lowpass_cutoff(float occ, float distance, float air) {
  return std::max((1.0f - 0.6f * occ) * 18000.0f / (1.0f + distance * (0.5f + 2.0f * air)), 500.0f);
}

Instant frame_instant(Instant start, std::size_t k, std::uint32_t rate) {
  const std::uint64_t r = rate ? rate : 1;
  return start +
         std::chrono::nanoseconds(static_cast<std::int64_t>((static_cast<std::uint64_t>(k) * 1000000000ull) / r));
}

VoiceProcessor::VoiceProcessor(VoiceHandles handles)
    : h_(std::move(handles)),
      hrtf_slot_(HrtfVoiceSlot::create(VoiceErrorLog{h_.error_log_enabled, h_.error_log_path})) {
  cells_ = cells_in_block(h_);
}

Result<void> voice_prepare_binaural(VoiceProcessor& v) {
  return hrtf_renderer_for_rate(v.hrtf_slot(), v.handles().output_rate->load(std::memory_order_relaxed));
}

std::unique_ptr<VoiceProcessor> voice_processor_new(VoiceHandles handles) {
  return std::make_unique<VoiceProcessor>(std::move(handles));
}

std::unique_ptr<VoiceProcessor> track_voice(const Track& track, const TrackContext& engine) {
  return voice_processor_new(voice_handles(track, engine));
}

void report_voice_error(const VoiceHandles& h, const std::string& text) {
  report_voice_error(VoiceErrorLog{h.error_log_enabled, h.error_log_path}, text);
}

std::optional<std::string> VoiceProcessor::take_error() {
  if (!error_pending_.exchange(false)) return std::nullopt;
  return std::move(error_);
}

BinauralVoice* VoiceProcessor::binaural() {
  if (hrtf_) return hrtf_.get();
  if (!hrtf_tried_ && !hrtf_failed_ && h_.binaural) {
    hrtf_tried_ = true;
    if (BinauralFactory f = h_.binaural) {
      auto made = f(std::max<std::uint32_t>(h_.output_rate->load(std::memory_order_relaxed), 1));
      if (made.ok()) {
        hrtf_ = std::move(made.value());
      } else {
        hrtf_failed_ = true;
        error_ = made.error();
        error_pending_.store(true);
      }
    }
    return hrtf_.get();
  }
  if (hrtf_failed_) return nullptr;
  return hrtf_slot_->acquire(std::max<std::uint32_t>(h_.output_rate->load(std::memory_order_relaxed), 1));
}

void voice_process_frame(VoiceProcessor& v, float& l, float& r) {
  voice_process_frame(v, l, r, std::chrono::steady_clock::now());
}

void voice_process_frame(VoiceProcessor& v, float& l, float& r, Instant now) {
  const VoiceHandles& h = v.h_;
  const Controls c = read_controls(h);
  if (needs_processing(c)) {
    // Sidechain send, from the frame as the source gave it.
    if (c.send) {
      auto s = h.sidechain_send->read();
      if (s && *s) (*s)->send_frame(l, r, instant_ns(now));
    }
    // Tremolo.
    if (c.tremolo.active()) {
      const float g = tremolo_gain(c.tremolo, now);
      l *= g;
      r *= g;
    }
    // 4, 5. Track and bus chains.
    for (const EffectChainCell* cell : {&h.track_effects, &h.bus_effects}) {
      auto chain = (*cell)->read();
      if (chain) run_frame(*chain, l, r);
    }
    // Duck.
    {
      auto d = h.duck->read();
      if (d && d->attached()) {
        const std::int64_t now_ns = instant_ns(now);
        const float level = d->level ? d->level->level_at(now_ns, c.rate) : 0.0f;
        const float dt = static_cast<float>(seconds_between(d->last_update_ns.load(std::memory_order_relaxed), now_ns));
        const float cur = DuckStep::next_gain(*d, level, dt, d->current.load(std::memory_order_relaxed));
        d->current.store(cur, std::memory_order_relaxed);
        d->last_update_ns.store(now_ns, std::memory_order_relaxed);
        l *= cur;
        r *= cur;
      }
    }
    // Placement, pan, low-pass, gain, bus gain.
    {
      auto zones = h.occlusion_zones->read();
      const Placement p = placement(c, zones.get());
      const float pan = c.lfo_pan() ? lfo_value(*c.pan_lfo, now) : c.pan;
      const PanLaw law = pan_law(pan, p.lf.azimuth_pan);
      PlaceStep step{c, p, v, v.lp_l_, v.lp_r_};
      step.run(l, r, law);
    }
    // Master chain.
    {
      auto chain = h.master_effects->read();
      if (chain) run_frame(*chain, l, r);
    }
    // What an effect or a gain made non-finite is silence.
    l = finite_or_zero(l);
    r = finite_or_zero(r);
  }
  // Peak.
  h.peak->store(peak_of(l, r), std::memory_order_relaxed);
}

namespace {
// voice_passes_block over the cells as `cells` holds them (the handles, or
// their block); the listener's position is the engine's, from the handles.
template <class Cells, class Finding>
bool passes_block(Cells& cells, const VoiceHandles& h, Finding& seen, float last_left, float last_right) {
  // needs_processing(read_controls(h)), without copying the records behind
  // a sequence while their versions stand.
  PlainControls plain;
  read_plain_controls(cells, plain);
  if (plain_controls_need_processing(plain)) return false;
  const std::uint64_t lfo_v = cell_of(cells.pan_lfo).version(), tremolo_v = cell_of(cells.tremolo).version(),
                      position_v = cell_of(cells.position).version(), listener_v = h.listener_position->version();
  if (lfo_v != seen.pan_lfo || tremolo_v != seen.tremolo || position_v != seen.position ||
      listener_v != seen.listener) {
    // Versions taken before the values: a write in between moves a version
    // on again, so the next block looks anew.
    Controls c;
    read_sequenced_controls(h, c);
    seen = {lfo_v, tremolo_v, position_v, listener_v, !sequenced_controls_need_processing(c)};
  }
  if (!seen.quiet) return false;
  cell_of(cells.peak).store(peak_of(finite_or_zero(last_left), finite_or_zero(last_right)), std::memory_order_relaxed);
  return true;
}
}  // namespace

bool voice_passes_block(VoiceProcessor& v, float last_left, float last_right) {
  if (v.cells_) return passes_block(*v.cells_, v.h_, v.seq_finding_, last_left, last_right);
  return passes_block(v.h_, v.h_, v.seq_finding_, last_left, last_right);
}

void voice_process_block(VoiceProcessor& v, float* lr, std::size_t frames, Instant start) {
  if (frames == 0) return;
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t n = std::min(frames - done, SidechainBus::kTraceFrames);
    v.process_chunk(lr + 2 * done, n, start, done);
    done += n;
  }
}

void VoiceProcessor::process_chunk(float* lr, std::size_t n, Instant start, std::size_t first) {
  const VoiceHandles& h = h_;
  const Controls c = read_controls(h);
  if (!needs_processing(c)) {
    h.peak->store(peak_of(lr[2 * n - 2], lr[2 * n - 1]), std::memory_order_relaxed);
    return;
  }
  const std::uint32_t rate = c.rate;
  auto at = [&](std::size_t k) { return frame_instant(start, first + k, rate); };

  // Sidechain send: the whole block's inputs go to the bus at once.
  if (c.send) {
    auto s = h.sidechain_send->read();
    if (s && *s) (*s)->send_block(this, lr, n, instant_ns(at(n)));
  }
  // Placement does not depend on the frames: worked out first, so the plain
  // path can take the tremolo and the duck into its shaping loop.
  Placement p;
  {
    auto zones = h.occlusion_zones->read();
    p = placement(c, zones.get());
  }
  const PanLaw law = pan_law(c.pan, p.lf.azimuth_pan);
  const bool plain = c.mode == 0 || (!c.lfo_pan() && !(p.lf.distance > kEps || law.active));
  // With no chain between them, the tremolo's gain joins the pan gains.
  const bool fold_tremolo = c.tremolo.active() && plain && !c.track_fx && !c.bus_fx;
  if (c.tremolo.active() && !fold_tremolo) {
    float g[kModulationBlock];
    for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
      const std::size_t m = std::min(kModulationBlock, n - at0);
      tremolo_gains(c.tremolo, start, first + at0, rate, m, g);
      float* f = lr + 2 * at0;
      for (std::size_t k = 0; k < m; ++k) {
        f[2 * k] *= g[k];
        f[2 * k + 1] *= g[k];
      }
    }
  }
  // 4, 5. Track and bus chains: each processor over the block in turn gives
  // what running the chain frame by frame gives.
  if (c.track_fx) {
    auto chain = h.track_effects->read();
    if (chain) run_effect_chain(*chain, lr, n);
  }
  if (c.bus_fx) {
    auto chain = h.bus_effects->read();
    if (chain) run_effect_chain(*chain, lr, n);
  }
  // Duck: on the plain path inside the shaping loop, else on its own.
  std::optional<Snapshot<DuckState>::Guard> duck_state;
  if (c.duck) duck_state.emplace(*h.duck);
  DuckRun::Frames duck_frames;
  std::optional<DuckRun> duck;
  if (duck_state && *duck_state && (*duck_state)->attached())
    duck.emplace(**duck_state, duck_frames, duck_factors_, duck_round_seen_, start, first, rate, n);
  // Placement, pan, low-pass, gain, bus gain.
  if (plain) {
    float gl[kModulationBlock], gr[kModulationBlock], tg[kModulationBlock];
    const float pl = law.cl, pr = law.cr;
    for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
      const std::size_t m = std::min(kModulationBlock, n - at0);
      if (duck) duck->stretch(at0, m);
      const float* pan_l = law.active ? &pl : nullptr;
      const float* pan_r = law.active ? &pr : nullptr;
      bool per_frame = false;
      if (c.lfo_pan()) {
        lfo_pan_gains(*c.pan_lfo, p.lf.azimuth_pan, start, first + at0, rate, m, gl, gr);
        pan_l = gl;
        pan_r = gr;
        per_frame = true;
      }
      if (fold_tremolo) {
        tremolo_gains(c.tremolo, start, first + at0, rate, m, tg);
        if (per_frame) {
          for (std::size_t k = 0; k < m; ++k) {
            gl[k] *= tg[k];
            gr[k] *= tg[k];
          }
        } else {
          const float cl = pan_l ? pl : 1.0f, cr = pan_r ? pr : 1.0f;
          for (std::size_t k = 0; k < m; ++k) {
            gl[k] = cl * tg[k];
            gr[k] = cr * tg[k];
          }
        }
        pan_l = gl;
        pan_r = gr;
        per_frame = true;
      }
      shape_frames(lr + 2 * at0, m, c, p, pan_l, pan_r, lp_l_, lp_r_, per_frame, duck ? &*duck : nullptr);
    }
  } else {
    if (duck) {
      for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
        const std::size_t m = std::min(kModulationBlock, n - at0);
        duck->stretch(at0, m);
        duck->apply(lr + 2 * at0, m);
      }
    }
    PlaceStep step{c, p, *this, lp_l_, lp_r_};
    if (c.lfo_pan()) {
      // Binaural: the renderer works frame by frame anyway.
      float pans[kModulationBlock];
      for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
        const std::size_t m = std::min(kModulationBlock, n - at0);
        lfo_block(*c.pan_lfo, start, first + at0, rate, m, pans);
        for (std::size_t k = 0; k < m; ++k)
          step.run(lr[2 * (at0 + k)], lr[2 * (at0 + k) + 1], pan_law(pans[k], p.lf.azimuth_pan));
      }
    } else {
      for (std::size_t k = 0; k < n; ++k) step.run(lr[2 * k], lr[2 * k + 1], law);
    }
  }
  if (duck) duck->finish();
  // Master chain.
  if (c.master_fx) {
    auto chain = h.master_effects->read();
    if (chain) run_effect_chain(*chain, lr, n);
  }
  // What an effect or a gain made non-finite is silence (the frames that
  // reach a voice are finite, and one with nothing to do leaves them so).
  zero_non_finite(lr, 2 * n);
  // Peak of the last frame.
  h.peak->store(peak_of(lr[2 * n - 2], lr[2 * n - 1]), std::memory_order_relaxed);
}

VoiceHandles voice_handles(const Track& t, const TrackContext& e) {
  return VoiceHandles{t.effective_gain,
                      t.pan,
                      t.pan_lfo,
                      t.tremolo,
                      t.track_effects,
                      t.sidechain_send,
                      t.duck,
                      t.bus,
                      t.bus_effects,
                      t.master_effects,
                      t.position,
                      t.spatial_mode,
                      t.air_absorption,
                      t.occlusion,
                      e.dsp.listener_pos,
                      e.dsp.listener_forward,
                      e.dsp.listener_up,
                      t.output_rate,
                      t.peak,
                      e.log.error_enabled,
                      e.log.error_path,
                      e.dsp.occlusion_zones,
                      e.hooks.binaural,
                      t.voice_cells};
}

namespace {
EffectChainCell private_chain(const EffectChainCell& cell) {
  auto out = make_snapshot<EffectChain>();
  auto g = cell->read();
  if (g && !g->empty()) out->publish(std::make_unique<EffectChain>(fresh_chain(*g)));
  return out;
}
}  // namespace

VoiceHandles private_voice_handles(const Track& t, const TrackContext& e) {
  return private_voice_handles(t, e, std::nullopt, std::nullopt);
}

VoiceHandles private_voice_handles(const Track& t, const TrackContext& e, std::optional<EffectChain> bus_chain,
                                   std::optional<EffectChain> master_chain) {
  VoiceHandles h = voice_handles(t, e);
  auto given_or_copy = [](std::optional<EffectChain>& given, const EffectChainCell& live) {
    if (!given) return private_chain(live);
    auto out = make_snapshot<EffectChain>();
    publish_chain(*out, std::move(*given));
    return out;
  };
  h.track_effects = private_chain(t.track_effects);
  h.bus_effects = given_or_copy(bus_chain, t.bus_effects);
  h.master_effects = given_or_copy(master_chain, t.master_effects);
  h.peak = make_atomic<float>(t.peak->load(std::memory_order_relaxed));
  // One private copy per shared level, so a track that both sends and is
  // ducked by the same bus keeps that link inside the render.
  SidechainLevel shared_send, private_send;
  h.sidechain_send = make_snapshot<SidechainLevel>();
  {
    auto g = t.sidechain_send->read();
    if (g && *g) {
      shared_send = *g;
      private_send = std::make_shared<SidechainBus>(shared_send->level());
      h.sidechain_send->publish(std::make_unique<SidechainLevel>(private_send));
    }
  }
  h.duck = make_snapshot<DuckState>();
  {
    auto g = t.duck->read();
    if (g) {
      auto d = std::make_unique<DuckState>();
      if (g->level)
        d->level = g->level == shared_send ? private_send : std::make_shared<SidechainBus>(g->level->level());
      d->threshold = g->threshold;
      d->ratio = g->ratio;
      d->attack = g->attack;
      d->release = g->release;
      d->min_gain = g->min_gain;
      d->current.store(g->current.load());
      d->last_update_ns.store(g->last_update_ns.load());
      h.duck->publish(std::move(d));
    }
  }
  return h;
}

VoiceHandles standalone_voice_handles() {
  // The track's cells laid out as a Track lays them out (voice_cells.hpp).
  const auto cells = make_voice_cells();
  return VoiceHandles{cell_in(cells, &VoiceCells::gain),
                      cell_in(cells, &VoiceCells::pan),
                      cell_in(cells, &VoiceCells::pan_lfo),
                      cell_in(cells, &VoiceCells::tremolo),
                      cell_in(cells, &VoiceCells::track_effects),
                      cell_in(cells, &VoiceCells::sidechain_send),
                      cell_in(cells, &VoiceCells::duck),
                      cell_in(cells, &VoiceCells::bus),
                      cell_in(cells, &VoiceCells::bus_effects),
                      cell_in(cells, &VoiceCells::master_effects),
                      cell_in(cells, &VoiceCells::position),
                      cell_in(cells, &VoiceCells::spatial_mode),
                      cell_in(cells, &VoiceCells::air_absorption),
                      cell_in(cells, &VoiceCells::occlusion),
                      make_seq<Vec3>(Vec3{0, 0, 0}),
                      make_seq<Vec3>(Vec3{0, 0, 1}),
                      make_seq<Vec3>(Vec3{0, 1, 0}),
                      cell_in(cells, &VoiceCells::output_rate),
                      cell_in(cells, &VoiceCells::peak),
                      make_cell<bool>(false),
                      make_cell<std::optional<LogTarget>>(),
                      make_snapshot<OcclusionZoneList>(),
                      nullptr,
                      cells};
}

}  // namespace velmora
