#pragma once
// The context that track code runs in: the loading context it builds on,
// the voices' DSP state, the output, the tracks' own state, the playback
// tap's state, the transport tempo (which a VWAV clip may set) and the
// engine's hooks. The members refer
// to the engine's parts, which outlive every holder of a handle.
#include <memory>

#include "engine/audio/audio_output.hpp"
#include "engine/dsp/dsp_state.hpp"
#include "engine/loading/loading_state.hpp"
#include "engine/tracks/engine_hooks.hpp"
#include "engine/tracks/playback_tap.hpp"
#include "engine/tracks/track_state.hpp"

namespace velmora {

struct TrackContext : LoadContext {
  DspState& dsp;
  OutputCells& output;
  TrackState& tracks;
  PlaybackTapState& playback_tap;
  RwCell<float>& tempo;
  EngineHooks& hooks;
};

// A context that keeps the engine alive (an aliasing pointer into it), for
// tasks that outlive their request: control tasks, track starts, stops.
using TrackContextHandle = std::shared_ptr<TrackContext>;

// The loading context of a track context, keeping the same owner alive.
inline LoadContextHandle load_context(const TrackContextHandle& ctx) { return ctx; }

}  // namespace velmora
