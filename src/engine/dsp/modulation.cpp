#include "engine/dsp/modulation.hpp"

#include <chrono>
#include <cmath>

namespace velmora {

namespace {
double seconds_since(Instant origin, Instant now) {
  if (now <= origin) return 0.0;
  return std::chrono::duration<double>(now - origin).count();
}
double frac(double x) { return x - std::floor(x); }
}  // namespace

LfoShape lfo_shape_from_text(std::string_view t) {
  if (t == "saw") return LfoShape::Saw;
  if (t == "square") return LfoShape::Square;
  if (t == "triangle") return LfoShape::Triangle;
  return LfoShape::Sine;
}

float lfo_value(const LfoState& lfo, Instant now) {
  if (!lfo.enabled) return 1.0f;
  const double p = frac(seconds_since(lfo.origin, now) * static_cast<double>(lfo.speed));
  double s;
  switch (lfo.shape) {
    case LfoShape::Saw: s = 2.0 * p - 1.0; break;
    case LfoShape::Square: s = p < 0.5 ? 1.0 : -1.0; break;
    case LfoShape::Triangle: s = 4.0 * std::fabs(frac(p + 0.25) - 0.5) - 1.0; break;
    default: s = std::sin(2.0 * M_PI * p); break;
  }
  const float v = lfo.min + (lfo.max - lfo.min) * static_cast<float>((s + 1.0) * 0.5);
  return lfo.semitones ? std::exp2(v / 12.0f) : v;
}

float automation_value(const AutomationEnvelope& env, Instant now) {
  if (!env.enabled || env.points.empty()) return 1.0f;
  const auto& pts = env.points;
  double t = seconds_since(env.start, now);
  const double last_t = pts.back().time;
  if (env.looping && last_t > 0.0) t = std::fmod(t, last_t);
  float v;
  if (t <= pts.front().time) {
    v = pts.front().value;
  } else if (t >= last_t) {
    v = pts.back().value;
  } else {
    v = pts.back().value;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) {
      const auto& a = pts[i];
      const auto& b = pts[i + 1];
      if (t >= a.time && t <= b.time) {
        // Neighbours at equal times give the earlier point's value.
        const double span = static_cast<double>(b.time) - a.time;
        const double f = span > 0.0 ? (t - a.time) / span : 0.0;
        v = a.value + (b.value - a.value) * static_cast<float>(f);
        break;
      }
    }
  }
  return env.pitch ? std::exp2(v / 12.0f) : v;
}

}  // namespace velmora
