#include "engine/tracks/timed_ramp.hpp"

#include <chrono>
#include <cmath>

namespace velmora {

namespace {
double elapsed_seconds(const TimedRamp& r, Instant now) {
  if (!r.start || now <= *r.start) return 0.0;
  return std::chrono::duration<double>(now - *r.start).count();
}
}  // namespace

float timed_ramp_value(const TimedRamp& r, Instant now) {
  const double t = elapsed_seconds(r, now);
  // A ramp with no length (or a NaN one) is at its target at once.
  if (!r.start || !(t < static_cast<double>(r.seconds))) return r.to;
  float p = static_cast<float>(t / static_cast<double>(r.seconds));
  if (r.curve == static_cast<std::uint8_t>(RampCurve::EqualPower)) p = std::sin(p * 1.5707964f);
  return r.from + (r.to - r.from) * p;
}

bool timed_ramp_running(const TimedRamp& r, Instant now) {
  return r.start.has_value() && elapsed_seconds(r, now) < static_cast<double>(r.seconds);
}

}  // namespace velmora
