#include "engine/tracks/track_values.hpp"

#include <cctype>
#include <cmath>

namespace velmora {

float current_pitch_ratio(const Track& t, Instant now) {
  const TimedRamp ramp = t.pitch_ramp->get();
  if (timed_ramp_running(ramp, now)) return timed_ramp_value(ramp, now);
  return t.pitch_ratio->get();
}

float current_pitch_semitones(const Track& t, Instant now) {
  if (t.formant->get() && !t.pitch_override->load()) return t.semitones->get();
  const float r = current_pitch_ratio(t, now);
  if (r > 0.0f && std::fabs(r - 1.0f) > 1.1920929e-7f) return 12.0f * std::log2(r);
  return 0.0f;
}

std::uint8_t parse_spatial_mode(const std::optional<std::string>& text) {
  if (!text) return 2;
  std::string t = *text;
  for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (t == "2d" || t == "mono" || t == "stereo") return 0;
  if (t == "hrtf" || t == "binaural") return 1;
  return 2;
}

}  // namespace velmora
