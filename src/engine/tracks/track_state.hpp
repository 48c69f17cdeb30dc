#pragma once
// The tracks' own state: the track map and its id counter, the global
// volumes, the peak history, the HRTF profiles and the applied gain
// manifest.
#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "base/cell.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_places.hpp"

namespace velmora {

struct PeakReading {
  std::string track;
  float peak = 0.0f;
  float transport_pos = 0.0f;
};

// file -> gain in dB
using GainManifestMap = std::map<std::string, double>;

struct TrackState {
  RwCell<TrackMap> track_map;
  RwCell<std::uint64_t> track_id_counter{0};
  RwCell<float> global_sound_volume{1.0f};
  RwCell<float> global_speech_volume{1.0f};
  RwCell<std::deque<PeakReading>> peak_history;  // at most kPeakHistory
  RwCell<std::map<std::string, std::string>> hrtf_profile_map;
  RwCell<std::string> current_hrtf_profile{"default"};
  RwCell<GainManifestMap> applied_gain_manifest;
  // The limit on tracks (and rapid shots) at once.
  TrackPlaces track_places;

  static constexpr std::size_t kPeakHistory = 256;
};

}  // namespace velmora
