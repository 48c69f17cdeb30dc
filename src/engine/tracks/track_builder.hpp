#pragma once
// The one builder of a track record: every starter (a play, a rapid group,
// a generated sound) fills the same cells from the same facts, so a new cell
// is set in one place. The starter still chooses its sink and source.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/tracks/play_options.hpp"
#include "engine/tracks/timed_ramp.hpp"
#include "engine/tracks/track.hpp"

namespace velmora {

struct TrackFill {
  std::string name;
  // The clip: its file text, samples (none for a stream), layout and rate.
  std::string file;
  std::shared_ptr<const std::vector<float>> samples;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  // Levels: the volume and the fade-in to it from 0.001; the file's own
  // gain, kept apart; the first effective gain is the start level times the
  // file gain and the global volume.
  float volume = 1.0f;
  float fadein = 0.0f;
  float gain = 1.0f;
  float global_volume = 1.0f;
  RampCurve fade_curve = RampCurve::Unset;
  float pan = 0.0f;
  float semitones = 0.0f;
  bool formant = false;
  float occlusion = 0.0f;
  float air_absorption = 0.0f;
  Instant now{};
};

// The fill of a start from its options: name, file text, levels and place
// (the clip, gain, global volume and time are the starter's to add).
TrackFill track_fill_from(const PlayOptions& p);

// Sets the name, clip, level and place cells of `t` from `f`.
void fill_track(Track& t, const TrackFill& f);

}  // namespace velmora
