#pragma once
// Binaural rendering of a mono signal through the responses of an HRIR
// sphere.
//
// A render takes one block of kHrtfRenderFrames mono samples and a move from
// a previous to a new direction and distance gain. The block is cut into
// kHrtfInterpolationSteps pieces of kHrtfBlockLength samples; piece k is
// filtered with the responses of the direction a fraction (k + 1) / steps of
// the way along the move, each the barycentric blend of the three responses
// at the corners of the face the direction passes through. The gain moves
// linearly sample by sample. Each piece is convolved in full and the parts
// that reach past the block are carried over and added into the next ones,
// so every input sample is filtered by exactly one blend and nothing is cut
// off at a block edge.
//
// Directions point from the source to the listener, in the listener's frame
// (x right, y up, z forward): a source to the right has direction (-1, 0, 0).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/result.hpp"
#include "engine/dsp/fft_plans.hpp"
#include "engine/tracks/hrtf_sphere.hpp"

namespace velmora {

inline constexpr std::size_t kHrtfBlockLength = 64;
inline constexpr std::size_t kHrtfInterpolationSteps = 4;
inline constexpr std::size_t kHrtfRenderFrames = kHrtfBlockLength * kHrtfInterpolationSteps;

struct FftPlans;

// A sphere with the spectra of all its responses, ready for convolution.
// Built once per sphere and output rate; shared read-only by every renderer.
class HrtfFilterBank {
 public:
  // Plans its transforms and takes the spectra (allocates; not for the
  // audio thread).
  static Result<std::shared_ptr<const HrtfFilterBank>> build(std::shared_ptr<const HrtfSphere> sphere);

  const HrtfSphere& sphere() const { return *sphere_; }
  std::uint32_t sample_rate() const { return sphere_->sample_rate; }
  std::size_t fft_size() const { return n_; }
  std::size_t bins() const { return n_ / 2 + 1; }
  // Interleaved (re, im) spectra, bins() pairs, already scaled for the
  // unnormalised inverse transform.
  const float* left_spectrum(std::uint32_t v) const { return &spectra_[(2 * v) * 2 * bins()]; }
  const float* right_spectrum(std::uint32_t v) const { return &spectra_[(2 * v + 1) * 2 * bins()]; }
  const FftPlans& plans() const { return *plans_; }

 private:
  HrtfFilterBank() = default;
  std::shared_ptr<const HrtfSphere> sphere_;
  std::size_t n_ = 0;
  std::vector<float> spectra_;
  const FftPlans* plans_ = nullptr;
};

// One voice's renderer: its work buffers and the carried-over tails.
class HrtfRenderer {
 public:
  // Allocates its buffers; not for the audio thread.
  explicit HrtfRenderer(std::shared_ptr<const HrtfFilterBank> bank);
  ~HrtfRenderer();
  HrtfRenderer(const HrtfRenderer&) = delete;
  HrtfRenderer& operator=(const HrtfRenderer&) = delete;

  const HrtfFilterBank& bank() const { return *bank_; }

  // Renders kHrtfRenderFrames mono samples into as many interleaved stereo
  // frames. Directions need not be normalised (a zero or non-finite one
  // counts as straight ahead's opposite, (0, 0, 1)). Never allocates,
  // blocks or takes a lock.
  void render(const float* mono, float* stereo, const Vec3& from_dir, float from_gain, const Vec3& to_dir,
              float to_gain);

  // Forgets the carried-over tails.
  void reset();

 private:
  std::shared_ptr<const HrtfFilterBank> bank_;
  std::size_t n_ = 0;
  std::size_t bins_ = 0;
  float* time_ = nullptr;                      // n_
  float* spec_[kHrtfInterpolationSteps] = {};  // 2 * bins_ each
  float* acc_l_ = nullptr;                     // 2 * bins_
  float* acc_r_ = nullptr;
  float* blend_ = nullptr;  // 2 * bins_
  float* out_l_ = nullptr;  // n_
  float* out_r_ = nullptr;
  std::vector<float> tail_l_, tail_r_;  // n_ - kHrtfRenderFrames
  std::uint32_t hint_ = 0;
};

// A direction normalised, or (0, 0, 1) when it has a non-finite component or
// a squared length below 1e-8.
Vec3 normalised_hrtf_direction(const Vec3& v);

}  // namespace velmora
