#pragma once
// Integrated (programme) loudness by EBU R128 / ITU-R BS.1770 of a whole
// interleaved buffer: K-weighting, 400 ms blocks every 100 ms, the absolute
// gate at -70 LUFS and the relative gate 10 LU below, in LUFS. Measured by
// libebur128 in integrated mode only, over the exact list of block energies
// (not its histogram), with its default channel map (1st left, 2nd right,
// 3rd centre, 4th unused, 5th and 6th surrounds; 4 channels are L R Ls Rs
// and 5 are L R C Ls Rs; further channels are not counted).
#include <cstdint>
#include <optional>
#include <span>

namespace velmora {

// No value for an empty buffer, 0 or more than 64 channels, a rate outside
// 16..2,822,400 Hz, or a sample count that is not a whole number of frames.
// A buffer no 400 ms block of which passes the gate (silence, or shorter
// than one block) measures negative infinity.
std::optional<float> integrated_loudness(std::span<const float> samples, std::uint16_t channels,
                                         std::uint32_t sample_rate);

}  // namespace velmora
