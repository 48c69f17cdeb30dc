#pragma once
// Volume, pan and pitch of playing tracks, and the engine-wide sound volume.
// A duration above 0 starts a linear timed ramp from the present value; 0 or
// less sets the value at once and cancels a running ramp. Values are stored
// as given (no clamping); the control task and the voice make them safe.
#include <string>

#include "engine/tracks/control_task.hpp"  // current_fade_gain
#include "engine/tracks/track_context.hpp"

namespace velmora {

std::string cmd_volume(const std::string& name, float volume, float duration, TrackContext& engine);
std::string cmd_pan(const std::string& name, float pan, float duration, TrackContext& engine);
std::string cmd_pitch(const std::string& name, float semitones, float duration, TrackContext& engine);
std::string cmd_volume_all(float volume, TrackContext& engine);

}  // namespace velmora
