#pragma once
// The live pan law: one declaration for every place a playing track is
// panned (a plain pan, the azimuth of a 3-D source, the binaural fallback
// frame, and so pan ramps, pan LFOs and pan automation, which only move the
// pan value).
//
// Each side's gain is min(1, sqrt(2) x its equal-power factor), the factors
// being cos and sin of (pan + 1) x pi/4. The law is continuous with unity at
// the centre: pan 0 leaves both sides at full level, a hard pan gives (1, 0)
// or (0, 1), and in between the near side stays at 1 while the far side
// falls as sqrt(2) x its equal-power factor (at pan 0.5: 0.541 and 1, where
// equal power gives 0.383 and 0.924). With u = pan x pi/4 the two sides are
// min(1, cos u - sin u) and min(1, cos u + sin u).
//
// (The offline `render` keeps its own equal-power law.)
#include <algorithm>
#include <cmath>

namespace velmora {

struct PanGains {
  float left = 1.0f;
  float right = 1.0f;
};

// The gains, each in 0..1, at a pan in -1 (left) .. 1 (right); a pan
// outside is clamped.
inline PanGains live_pan_gains(float pan) {
  const float p = std::clamp(pan, -1.0f, 1.0f);
  const float u = p * 0.78539816f;  // pi/4
  const float c = std::cos(u), s = std::sin(u);
  return PanGains{std::clamp(c - s, 0.0f, 1.0f), std::clamp(c + s, 0.0f, 1.0f)};
}

}  // namespace velmora
