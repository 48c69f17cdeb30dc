#pragma once
// The stereo comb and all-pass reverb with a shared predelay. Built by the
// effect factory, and for generated tracks (MIDI renders) through the reverb
// hook that the track chains install.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "engine/dsp/bus_effect.hpp"

namespace velmora::fx {

// A comb's and an all-pass's line: a view into the reverb's one block of
// delay memory, and its state.
struct Comb {
  std::span<float> buffer;
  std::size_t position = 0;
  float feedback = 0.0f;
  float damping = 0.0f;
  float store = 0.0f;
};

struct AllPass {
  std::span<float> buffer;
  std::size_t position = 0;
  float feedback = 0.5f;
};

class ReverbEffect final : public BusEffect {
 public:
  // The predelay with the longest comb: the first answer comes that late.
  std::uint64_t memory_frames() const override;
  static constexpr std::size_t kCombs = 8;
  static constexpr std::size_t kAllPasses = 4;
  // Comb and all-pass lengths at 44100 Hz; the right bank's are each the
  // left's + 23.
  static constexpr std::uint32_t kCombLengths[kCombs] = {1557, 1617, 1491, 1422, 1277, 1356, 1188, 1116};
  static constexpr std::uint32_t kAllPassLengths[kAllPasses] = {556, 441, 341, 225};
  static constexpr std::uint32_t kStereoSpread = 23;
  // Largest predelay in milliseconds.
  static constexpr float kMaxPredelayMs = 1000.0f;

  // Lines of the given lengths (comb, all-pass and predelay frames), laid
  // out one after another in one allocation, all zero.
  ReverbEffect(const std::size_t (&comb_lengths)[2][kCombs], const std::size_t (&allpass_lengths)[2][kAllPasses],
               std::size_t predelay_frames);
  ReverbEffect(const ReverbEffect& other);
  ReverbEffect& operator=(const ReverbEffect&) = delete;

  // The per-frame recurrence over the block. The sixteen combs run as
  // lanes over each stretch in which no line wraps, four frames at a time:
  // each line's four cells are read and written as one vector, and four
  // lanes' vectors are transposed in registers to one vector of lanes per
  // frame for the recurrence (no copy of the lines elsewhere). Each
  // all-pass runs over such a stretch as one vector loop.
  void process_block(float* lr, std::size_t frames) override;
  void reset() override;
  std::unique_ptr<BusEffect> fresh_instance() const override;

  Comb left_combs[kCombs], right_combs[kCombs];
  AllPass left_allpasses[kAllPasses], right_allpasses[kAllPasses];
  std::span<float> predelay;  // P frames
  std::size_t predelay_position = 0;
  float mix = 1.0f;

 private:
  std::vector<float> lines_;  // every line, contiguous
};

// room and damp are clamped to 0..1 and mix to 0..1; predelay (ms) is at
// least 0 and at most 1000 (above, or NaN: "Error: effect parameter
// 'reverb_predelay' too large (limit 1000 ms)"); rate 0 is refused.
Result<std::unique_ptr<ReverbEffect>> reverb_new(std::uint32_t rate, float room, float damp, float mix,
                                                 float predelay_ms);

}  // namespace velmora::fx
