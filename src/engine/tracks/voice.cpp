#include "engine/tracks/voice.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>

#include "engine/dsp/modulation_block.hpp"
#include "engine/tracks/track_context.hpp"
#include "base/log_sink.hpp"
#include "engine/tracks/track.hpp"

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

// The controls of one frame (or of one block).
struct Controls {
  float gain = 1.0f;
  float pan = 0.0f;
  std::optional<LfoState> pan_lfo;
  TremoloState tremolo;
  bool track_fx = false, bus_fx = false, master_fx = false;
  bool send = false;
  bool duck = false;
  bool has_bus = false;
  float bus_gain = 1.0f;
  Vec3 source{0, 0, 0}, listener{0, 0, 0}, forward{0, 0, 1}, up{0, 1, 0};
  std::uint8_t mode = 0;
  float air_absorption = 0.0f;
  float occlusion = 0.0f;
  std::uint32_t rate = 1;

  bool lfo_pan() const { return pan_lfo && pan_lfo->enabled; }
};

Controls read_controls(const VoiceHandles& h) {
  Controls c;
  c.gain = h.gain->load(std::memory_order_relaxed);
  c.pan = h.pan->load(std::memory_order_relaxed);
  c.pan_lfo = h.pan_lfo->load();
  c.tremolo = h.tremolo->load();
  c.track_fx = h.track_effects->present();
  c.bus_fx = h.bus_effects->present();
  c.master_fx = h.master_effects->present();
  c.send = h.sidechain_send->present();
  if (h.duck->present()) {
    auto d = h.duck->read();
    c.duck = d && d->attached();
  }
  if (h.bus->present()) {
    auto b = h.bus->read();
    if (b && *b) {
      c.has_bus = true;
      c.bus_gain = (*b)->gain();
    }
  }
  c.source = h.position->load();
  c.listener = h.listener_position->load();
  c.forward = h.listener_forward->load();
  c.up = h.listener_up->load();
  c.mode = h.spatial_mode->load(std::memory_order_relaxed);
  c.air_absorption = h.air_absorption->load(std::memory_order_relaxed);
  c.occlusion = h.occlusion->load(std::memory_order_relaxed);
  c.rate = std::max<std::uint32_t>(h.output_rate->load(std::memory_order_relaxed), 1);
  return c;
}

bool needs_processing(const Controls& c) {
  if (c.track_fx || c.bus_fx || c.master_fx || c.send || c.duck) return true;
  if (c.tremolo.active() || c.lfo_pan()) return true;
  if (std::fabs(c.pan) > kEps) return true;
  if (c.has_bus && std::fabs(c.bus_gain - 1.0f) > kEps) return true;
  if (std::fabs(c.gain - 1.0f) > kEps) return true;
  if (c.mode != 0) return true;
  if (std::fabs(c.air_absorption) > kEps || std::fabs(c.occlusion) > kEps) return true;
  const Vec3 d = sub(c.source, c.listener);
  return dot(d, d) > 1e-6f;
}

// Everything of steps 7 to 13 that does not depend on the frame or the pan.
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

PanLaw pan_law(float p, float azimuth_pan) {
  PanLaw law;
  const float final_pan = std::clamp(p + azimuth_pan, -1.0f, 1.0f);
  law.active = std::fabs(final_pan) > kEps || std::fabs(azimuth_pan) > kEps;
  if (law.active) {
    const float angle = (final_pan + 1.0f) * kQuarterPi;
    law.cl = std::cos(angle);
    law.cr = std::sin(angle);
  }
  return law;
}

// Equal-power pan gains over a stretch, as pan_law gives them frame by frame
// (within float rounding): cos and sin of pi/4 + u, u = final pan x pi/4,
// from polynomials in u, branch-free so the loop vectorises. `out_l` may be
// `pans`.
void pan_gains(const float* pans, float azimuth_pan, std::size_t n, float* out_l, float* out_r) {
  const bool azimuth = std::fabs(azimuth_pan) > kEps;
  constexpr float kHalfRoot2 = 0.70710678f;
  for (std::size_t k = 0; k < n; ++k) {
    float f = pans[k] + azimuth_pan;
    f = f < -1.0f ? -1.0f : f;
    f = f > 1.0f ? 1.0f : f;
    const bool active = azimuth || std::fabs(f) > kEps;
    const float u = f * kQuarterPi, u2 = u * u;
    const float su = u * (1.0f + u2 * (-1.0f / 6 + u2 * (1.0f / 120 + u2 * (-1.0f / 5040 + u2 * (1.0f / 362880)))));
    const float cu = 1.0f + u2 * (-0.5f + u2 * (1.0f / 24 + u2 * (-1.0f / 720 + u2 * (1.0f / 40320))));
    out_l[k] = active ? kHalfRoot2 * (cu - su) : 1.0f;
    out_r[k] = active ? kHalfRoot2 * (cu + su) : 1.0f;
  }
}

// Steps 11 to 15 of the plain (non-binaural) path over a stretch, its
// constants hoisted: pan gains per frame (`per_frame`), one pair for the
// whole stretch, or none (null), then the distance gain, the low-pass, the
// gain and the bus gain.
void shape_frames(float* lr, std::size_t n, const Controls& c, const Placement& p, const float* gl, const float* gr,
                  float& lp_l, float& lp_r, bool per_frame = true) {
  float ll = lp_l, lrs = lp_r;
  const bool scale_pan = gl != nullptr, scale_dist = p.attenuated;
  for (std::size_t k = 0; k < n; ++k) {
    float l = lr[2 * k], r = lr[2 * k + 1];
    if (scale_pan) {
      l *= gl[per_frame ? k : 0];
      r *= gr[per_frame ? k : 0];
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
  }
  lp_l = ll;
  lp_r = lrs;
}

// Steps 11 to 15 on one frame.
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
// current k + target (1 - k): the block road keeps the attack and release
// candidates of each frame in flight and picks one, so its serial chain per
// frame is a multiply, an add and a select.
inline float decay_toward(float current, float target, float k) { return current * k + target * (1.0f - k); }

struct DuckStep {
  static float next_gain(const DuckState& d, float level, float dt, float current) {
    const float x = std::min(d.ratio * std::max(level - d.threshold, 0.0f), 1.0f);
    const float target = 1.0f - (1.0f - d.min_gain) * x;
    const float tc = current > target ? d.attack : d.release;
    return decay_toward(current, target, std::exp(-dt / std::max(tc, 1e-4f)));
  }
};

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
  return start + std::chrono::nanoseconds(static_cast<std::int64_t>((static_cast<std::uint64_t>(k) * 1000000000ull) / r));
}

VoiceProcessor::VoiceProcessor(VoiceHandles handles)
    : h_(std::move(handles)),
      hrtf_slot_(HrtfVoiceSlot::create(VoiceErrorLog{h_.error_log_enabled, h_.error_log_path})) {}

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
    // 7 to 15. Placement, pan, low-pass, gain, bus gain.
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
  }
  // Peak.
  h.peak->store(peak_of(l, r), std::memory_order_relaxed);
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
  // Tremolo: the gains of each stretch from the phase accumulator.
  if (c.tremolo.active()) {
    float g[kModulationBlock];
    for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
      const std::size_t m = std::min(kModulationBlock, n - at0);
      tremolo_block(c.tremolo, start, first + at0, rate, m, g);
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
    if (chain)
      run_effect_chain(*chain, lr, n);
  }
  if (c.bus_fx) {
    auto chain = h.bus_effects->read();
    if (chain)
      run_effect_chain(*chain, lr, n);
  }
  // Duck.
  if (c.duck) {
    auto d = h.duck->read();
    if (d && d->attached()) {
      SidechainBus::Reader rd;
      if (d->level) rd = d->level->reader(duck_round_seen_);
      float cur = d->current.load(std::memory_order_relaxed);
      std::int64_t last = d->last_update_ns.load(std::memory_order_relaxed);
      FrameClock clock(start, first, rate);
      // After the first frame, frames are step_q or step_q + 1 ns apart: the
      // decay factors of those two spacings are worked out once per block.
      const float tc_a = std::max(d->attack, 1e-4f), tc_r = std::max(d->release, 1e-4f);
      const auto step = static_cast<std::int64_t>(clock.step_q);
      const float dt_short = static_cast<float>(seconds_between(0, step));
      const float dt_long = static_cast<float>(seconds_between(0, step + 1));
      const float k_short[2] = {std::exp(-dt_short / tc_r), std::exp(-dt_short / tc_a)};
      const float k_long[2] = {std::exp(-dt_long / tc_r), std::exp(-dt_long / tc_a)};
      const float ratio = d->ratio, threshold = d->threshold, depth = 1.0f - d->min_gain;
      const bool traced = rd.bus && rd.fresh && rd.len >= n;
      float level[kModulationBlock], target[kModulationBlock], ka[kModulationBlock], kr[kModulationBlock];
      for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
        const std::size_t m = std::min(kModulationBlock, n - at0);
        // The frames' levels and decay factors, then their targets. The
        // clock stands on the frame before frame at0 (on frame 0 at first).
        if (traced) {
          for (std::size_t j = 0; j < m; ++j) level[j] = rd.at(at0 + j);
        } else {
          FrameClock at(clock);
          if (at0 > 0) at.advance();
          for (std::size_t j = 0; j < m; ++j, at.advance()) level[j] = rd.bus ? rd.at(at0 + j, at.ns(), rate) : 0.0f;
        }
        std::size_t j0 = 0;
        if (at0 == 0) {
          const float dt = static_cast<float>(seconds_between(last, clock.ns()));
          ka[0] = std::exp(-dt / tc_a);
          kr[0] = std::exp(-dt / tc_r);
          j0 = 1;
        }
        for (std::size_t j = j0; j < m; ++j) {
          // step_q ns after the frame before, or one more where the
          // remainder carries.
          const bool longer = clock.rem + clock.step_r >= clock.rate;
          ka[j] = longer ? k_long[1] : k_short[1];
          kr[j] = longer ? k_long[0] : k_short[0];
          clock.advance();
        }
        last = clock.ns();
        for (std::size_t j = 0; j < m; ++j)
          target[j] = 1.0f - depth * std::min(ratio * std::max(level[j] - threshold, 0.0f), 1.0f);
        // The serial part: each frame's attack and release candidates, one
        // kept; `level` holds the gains after. The gain rides in a vector
        // register so the pick is a compare and a blend there (a scalar
        // `?:` becomes a branch, and the side changes too often for a branch
        // to be predicted).
        using F4 = float __attribute__((vector_size(16)));
        F4 g = {cur, cur, cur, cur};
        for (std::size_t j = 0; j < m; ++j) {
          const F4 t = {target[j], target[j], target[j], target[j]};
          const F4 a = {ka[j], ka[j], ka[j], ka[j]}, r = {kr[j], kr[j], kr[j], kr[j]};
          const F4 one = {1.0f, 1.0f, 1.0f, 1.0f};
          const F4 ga = g * a + t * (one - a), gr = g * r + t * (one - r);
          g = g > t ? ga : gr;
          level[j] = g[0];
        }
        cur = g[0];
        float* f = lr + 2 * at0;
        for (std::size_t j = 0; j < m; ++j) {
          f[2 * j] *= level[j];
          f[2 * j + 1] *= level[j];
        }
      }
      d->current.store(cur, std::memory_order_relaxed);
      d->last_update_ns.store(last, std::memory_order_relaxed);
    }
  }
  // 7 to 15.
  {
    Placement p;
    {
      auto zones = h.occlusion_zones->read();
      p = placement(c, zones.get());
    }
    PlaceStep step{c, p, *this, lp_l_, lp_r_};
    if (c.lfo_pan() && c.mode != 0) {
      // Binaural: the renderer works frame by frame anyway.
      float pans[kModulationBlock];
      for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
        const std::size_t m = std::min(kModulationBlock, n - at0);
        lfo_block(*c.pan_lfo, start, first + at0, rate, m, pans);
        for (std::size_t k = 0; k < m; ++k)
          step.run(lr[2 * (at0 + k)], lr[2 * (at0 + k) + 1], pan_law(pans[k], p.lf.azimuth_pan));
      }
    } else if (c.lfo_pan()) {
      // The pan gains of each stretch from the LFO's values, then the plain
      // path over them.
      float gl[kModulationBlock], gr[kModulationBlock];
      for (std::size_t at0 = 0; at0 < n; at0 += kModulationBlock) {
        const std::size_t m = std::min(kModulationBlock, n - at0);
        lfo_block(*c.pan_lfo, start, first + at0, rate, m, gl);
        pan_gains(gl, p.lf.azimuth_pan, m, gl, gr);
        shape_frames(lr + 2 * at0, m, c, p, gl, gr, lp_l_, lp_r_);
      }
    } else {
      const PanLaw law = pan_law(c.pan, p.lf.azimuth_pan);
      const bool binaural = c.mode != 0 && (p.lf.distance > kEps || law.active);
      if (!binaural) {
        if (law.active) {
          const float pl = law.cl, pr = law.cr;
          shape_frames(lr, n, c, p, &pl, &pr, lp_l_, lp_r_, false);
        } else {
          shape_frames(lr, n, c, p, nullptr, nullptr, lp_l_, lp_r_, false);
        }
      } else {
        for (std::size_t k = 0; k < n; ++k) step.run(lr[2 * k], lr[2 * k + 1], law);
      }
    }
  }
  // Master chain.
  if (c.master_fx) {
    auto chain = h.master_effects->read();
    if (chain)
      run_effect_chain(*chain, lr, n);
  }
  // Peak of the last frame.
  h.peak->store(peak_of(lr[2 * n - 2], lr[2 * n - 1]), std::memory_order_relaxed);
}

VoiceHandles voice_handles(const Track& t, const TrackContext& e) {
  return VoiceHandles{t.effective_gain, t.pan,          t.pan_lfo,
                      t.tremolo,        t.track_effects, t.sidechain_send,
                      t.duck,           t.bus,          t.bus_effects,
                      t.master_effects, t.position,     t.spatial_mode,
                      t.air_absorption, t.occlusion,    e.dsp.listener_pos,
                      e.dsp.listener_forward, e.dsp.listener_up, t.output_rate,
                      t.peak,           e.log.error_enabled, e.log.error_path,
                      e.dsp.occlusion_zones, e.hooks.binaural};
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
  return VoiceHandles{make_atomic<float>(1.0f),
                      make_atomic<float>(0.0f),
                      make_seq<std::optional<LfoState>>(),
                      make_seq<TremoloState>(),
                      make_snapshot<EffectChain>(),
                      make_snapshot<SidechainLevel>(),
                      make_snapshot<DuckState>(),
                      make_snapshot<std::shared_ptr<Bus>>(),
                      make_snapshot<EffectChain>(),
                      make_snapshot<EffectChain>(),
                      make_seq<Vec3>(Vec3{0, 0, 0}),
                      make_atomic<std::uint8_t>(0),
                      make_atomic<float>(0.0f),
                      make_atomic<float>(0.0f),
                      make_seq<Vec3>(Vec3{0, 0, 0}),
                      make_seq<Vec3>(Vec3{0, 0, 1}),
                      make_seq<Vec3>(Vec3{0, 1, 0}),
                      make_atomic<std::uint32_t>(48000),
                      make_atomic<float>(0.0f),
                      make_cell<bool>(false),
                      make_cell<std::optional<std::string>>(),
                      make_snapshot<OcclusionZoneList>()};
}

}  // namespace velmora
