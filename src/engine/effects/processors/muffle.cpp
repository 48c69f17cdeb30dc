/*
 * Builds the low-pass at mix 1, so no unfiltered signal reaches the drive.
 */
#include "engine/effects/processors/muffle.hpp"

namespace velmora::fx {

MuffleEffect::MuffleEffect(float cutoff, float drive, float rate, float mix_)
    : lowpass(cutoff, rate, 1.0f), distortion(drive, 1.0f), mix(mix_) {}

}  // namespace velmora::fx
