#include "engine/dsp/modulation.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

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
  const float g = d * 0.5f + (s * d * 0.5f + (1.0f - d));
  return g > 0.0f ? g : 0.0f;
}

AutomationEnvelope make_automation_envelope(std::vector<AutomationPoint> points, Instant start, bool looping,
                                            bool pitch) {
  AutomationEnvelope env;
  float length = 0.0f;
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
  if (!env.looping && t > env.length) {
    v = pts.back().value;
  } else {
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
