#pragma once
// The seam between the voice processor and binaural rendering.
//
// A voice in binaural mode hands every frame's mono mix, its direction in the
// listener's frame and its distance gain to its BinauralVoice, which returns
// the rendered frame (it may lag the input by a block). The voice's renderer
// is its HRTF state (hrtf_voice.hpp), prepared from the HRIR sphere file, or
// one built by an installed factory (tests). While the renderer is not ready,
// or when preparing it failed, the voice plays the fallback frame: the mono
// mix panned with the equal-power law, times the distance gain.
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "engine/dsp/occlusion.hpp"

namespace velmora {

class BinauralVoice {
 public:
  virtual ~BinauralVoice() = default;
  // Audio thread: never blocks, allocates or does I/O.
  virtual void process_frame(float mono, const Vec3& direction, float distance_gain, float& left, float& right) = 0;
};

// Builds a voice's renderer for frames at `rate`. Called at most once per
// voice, on the thread that runs the voice.
using BinauralFactory = Result<std::unique_ptr<BinauralVoice>> (*)(std::uint32_t rate);

}  // namespace velmora
