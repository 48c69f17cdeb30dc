/*
 * Turns option text and track state into the numbers that playback uses: random picks, pitch, file
 * gain and spatial mode. Text that cannot be read gives a fallback or default instead of an error.
 * The pitch functions build on each other, with a running ramp taking precedence over the stored
 * ratio.
 */
#include "engine/tracks/track_values.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "engine/tracks/track_loading.hpp"

namespace velmora {

// Each thread has its own generator, so draws need no lock; the reference must not be handed to
// another thread.
std::mt19937_64& track_random() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

namespace {

bool read_float(std::string_view t, float& out) {
  t = trim_unicode_ws(t);
  if (t.empty()) return false;
  // strtof needs a terminating zero, which a string_view does not promise.
  std::string s(t);
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return false;
  // Reads like a plain decimal: no hexadecimal forms, no infinities or NaN,
  // and none by overflow (1e39 is past every 32-bit float).
  for (char c : s)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  if (!std::isfinite(v)) return false;
  out = v;
  return true;
}

}  // namespace

// "2" gives 2 and "3,1" draws between 1 and 3. "1,2,3" has three pieces, so the whole text is read
// as one number, fails at the comma and gives the fallback.
float pick_random_from_list(const std::optional<std::string>& expr, float fallback) {
  if (!expr) return fallback;
  const std::string& t = *expr;
  std::vector<std::string_view> pieces;
  std::size_t from = 0;
  for (;;) {
    const auto c = t.find(',', from);
    pieces.push_back(std::string_view(t).substr(from, c == std::string::npos ? std::string::npos : c - from));
    if (c == std::string::npos) break;
    from = c + 1;
  }
  if (!is_valid_utf8(t)) return fallback;
  if (pieces.size() == 2) {
    float a, b;
    if (!read_float(pieces[0], a) || !read_float(pieces[1], b)) return fallback;
    if (!std::isfinite(a) || !std::isfinite(b)) return fallback;
    const float lo = std::min(a, b), hi = std::max(a, b);
    // Equal bounds return without advancing the generator.
    if (lo == hi) return lo;
    std::uniform_real_distribution<double> d(lo, hi);
    // The draw is a double, and rounding it to float could land outside the bounds, hence the
    // clamp.
    return std::clamp(static_cast<float>(d(track_random())), lo, hi);
  }
  float v;
  if (!read_float(t, v)) return fallback;
  return v;
}

float current_pitch_ratio(const Track& t, Instant now) {
  const TimedRamp ramp = t.pitch_ramp->get();
  if (timed_ramp_running(ramp, now)) return timed_ramp_value(ramp, now);
  return t.pitch_ratio->get();
}

float current_pitch_semitones(const Track& t, Instant now) {
  // With formant set and no override, the stored semitones are the answer and the ratio is not
  // consulted.
  if (t.formant->get() && !t.pitch_override->load()) return t.semitones->get();
  const float r = current_pitch_ratio(t, now);
  // A ratio of 2 gives 12 and 0.5 gives -12. The test for a positive ratio guards the logarithm,
  // and a ratio within float rounding of 1 counts as no shift.
  if (r > 0.0f && std::fabs(r - 1.0f) > 1.1920929e-7f) return 12.0f * std::log2(r);
  return 0.0f;
}

float manifest_file_gain(const TrackContext& e, const std::string& source) {
  return e.tracks.applied_gain_manifest.read([&](const GainManifestMap& m) {
    auto it = m.find(source);
    // Decibels to a linear factor: -20 dB gives 0.1, and a file without an entry gets 1.
    return it == m.end() ? 1.0f : static_cast<float>(std::pow(10.0, it->second / 20.0));
  });
}

// A gain in the clip's own metadata wins over the manifest, even when it is 0 dB.
float file_gain_of(const TrackContext& e, const std::string& source, const std::optional<VwavMetadata>& metadata) {
  if (metadata && metadata->gain_db) return std::pow(10.0f, *metadata->gain_db / 20.0f);
  return manifest_file_gain(e, source);
}

// Case does not matter for ASCII letters, so "HRTF" gives 1; missing and unknown text both give 2.
std::uint8_t parse_spatial_mode(const std::optional<std::string>& text) {
  if (!text) return 2;
  const std::string t = ascii_lower(*text);
  if (t == "2d" || t == "mono" || t == "stereo") return 0;
  if (t == "hrtf" || t == "binaural") return 1;
  return 2;
}

}  // namespace velmora
