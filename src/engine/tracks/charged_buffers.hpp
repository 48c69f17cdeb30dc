#pragma once
// Buffers made for tracks and shots, each charged to the engine's memory
// budget before it is allocated: a track's own copy of a clip, and the phase
// vocoder's output with its working copies (charged while it runs, given
// back when it ends). A charge that would pass the budget refuses with the
// budget's reply text, and nothing is allocated.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio.hpp>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// Samples of a track's own and the charge that pays for them.
struct ChargedSamples {
  std::vector<float> samples;
  MemoryCharge charge;
  // Shared and read-only from here on, the charge given back with the last
  // holder.
  std::shared_ptr<const std::vector<float>> share() &&;
};

// A copy of `samples`.
Result<ChargedSamples> charged_copy(const MemoryBudget& budget, const std::vector<float>& samples,
                                    std::string_view what);

// `input` through the phase vocoder on the blocking pool, read in place. The
// output and the working copies are charged first; the working copies'
// charge is given back when the vocoder returns.
asio::awaitable<Result<ChargedSamples>> charged_phase_vocoder(TrackContextHandle engine,
                                                              std::shared_ptr<const std::vector<float>> input,
                                                              std::uint16_t channels, std::uint32_t rate,
                                                              float stretch, float semitones, std::string what);

}  // namespace velmora
