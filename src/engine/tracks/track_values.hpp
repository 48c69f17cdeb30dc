#pragma once
// Values of a playing track that starting and the control task read.
#include <cstdint>
#include <optional>
#include <string>

#include "base/cells.hpp"
#include "engine/loading/vwav/metadata.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// The pitch ratio cell, or the pitch ramp's value while the ramp runs.
float current_pitch_ratio(const Track& track, Instant now);

// The semitones cell when `formant` is set and `pitch_override` clear;
// else 12 log2(r) for r = current_pitch_ratio when r > 0 and |r - 1| > 2^-23,
// else 0.
float current_pitch_semitones(const Track& track, Instant now);

// "2d", "mono", "stereo" (any letter case) give 0, "hrtf", "binaural" 1, any
// other text or none 2 (unset).
// A number expression: one number, or two joined by ',' drawn uniformly from
// the closed range between them; the default when absent or unreadable.
float pick_random_from_list(const std::optional<std::string>& expr, float fallback);

std::uint8_t parse_spatial_mode(const std::optional<std::string>& text);

// The gain of a sound file, linear: the `gain_db` of its VWAV metadata when
// it has one, else its entry in the applied gain manifest (by exact source
// text), else 1.
float manifest_file_gain(const TrackContext& engine, const std::string& source);
float file_gain_of(const TrackContext& engine, const std::string& source, const std::optional<VwavMetadata>& metadata);

}  // namespace velmora
