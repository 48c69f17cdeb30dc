#pragma once
// Reshaping a decoded clip before it becomes a track's sample buffer:
// reversing, de-clicking both ends of a one-shot, and blending a loop's end
// into the audio that leads into its loop start (only where a VWAV file asks
// for it; the loop's length stays as it is). Pure computations on one
// interleaved buffer; degenerate input leaves it as is.
#include <cstdint>
#include <optional>
#include <vector>

namespace velmora {

// A float as a frame count: negatives and NaN give 0, values past the largest
// u64 give the largest u64; otherwise the value rounded to nearest, halves
// away from zero.
std::uint64_t frames_from_float(float v);

// Raised-cosine fades of 5 ms (at most half the clip) at both ends: the
// opus de-click of a sound that plays once (a loop is never faded).
void apply_edge_fades(std::vector<float>& buffer, std::uint16_t channels, std::uint32_t rate);

// Frames in reverse order; a trailing partial frame is dropped.
void reverse_frames(std::vector<float>& buffer, std::uint16_t channels);

// Blends the last n frames before the loop end toward the n frames before the
// loop start (n from `milliseconds`, at most the loop's length). The blend
// changes samples only: the loop points, and so the loop's period, stay.
void crossfade_loop_boundary(std::vector<float>& buffer, std::uint16_t channels, std::uint32_t rate,
                             std::optional<std::uint64_t> loop_start, float milliseconds,
                             std::optional<std::uint64_t> loop_end);

}  // namespace velmora
