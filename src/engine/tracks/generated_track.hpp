#pragma once
// Playing rendered audio (a MIDI render, a speech utterance) as a named
// track: no loading, no file resolution, no repeats; the built-in effects
// (reverb, soft clip, both built through the engine's hooks) go in front of
// the caller's effects. The track gets a control task like every other, so
// its fade-in, duration and natural end work.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/memory_budget.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/tracks/track_context.hpp"
#include "engine/tracks/track_places.hpp"

namespace velmora {

// The threshold of the soft clipper a render puts on its own chain.
inline constexpr float kGeneratedClipThreshold = 0.95f;

struct GeneratedReverb {
  float room = 0.5f, damp = 0.5f, mix = 0.3f;
};

struct GeneratedTrackArgs {
  std::string name;
  std::string source;  // the track's file text, echoed in the reply
  std::string aux;     // the reply shows its last path component
  std::vector<float> samples;
  // What the samples are charged to the memory budget; the track keeps it
  // for as long as it holds them.
  MemoryCharge charge;
  // A clip shared with its holder (a cached utterance), played in place of
  // `samples` when set.
  std::shared_ptr<const std::vector<float>> shared_samples;
  // A place under the track limit taken before the clip was made; none:
  // the start takes its own.
  SharedTrackPlace place;
  EffectChain effects;
  std::optional<std::string> effect_preset;
  std::optional<float> duration;  // negative or non-finite: none
  std::optional<GeneratedReverb> reverb;
  std::uint32_t sample_rate = 48000;
  float volume = 1.0f;
  float fadein = 0.0f;
  float pan = 0.0f;
  float semitones = 0.0f;
  std::uint16_t channels = 2;
  bool speech = false;
  bool looping = false;
  bool soft_clip = false;
};

// The aux label: the last component of a plain path, else the text itself.
std::string aux_label(const std::string& aux);

// "OK: started '{}' (source={}, aux={})" or an error text.
asio::awaitable<std::string> start_generated_track(TrackContextHandle engine, GeneratedTrackArgs args);

}  // namespace velmora
