#pragma once
// HRIR sphere data: measurement points around the listener, each with a left
// and a right head-related impulse response, and the triangular faces that
// join them.
//
// File layout (little-endian):
//   0        4        "HRIR"
//   4        4        u32 sample rate of the stored responses
//   8        4        u32 response length L (not 0)
//   12       4        u32 vertex count V
//   16       4        u32 index count I
//   20       4*I      u32 vertex indices, three per face
//   20+4*I   V*(12+8L) per vertex: f32 x, y, z, L f32 left, L f32 right
//
// Positions are in the listener's frame: x to the right, y up, z forward.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

using Vec3 = std::array<float, 3>;

struct HrtfPoint {
  Vec3 position{};
  std::vector<float> left;
  std::vector<float> right;
};

// The three corners of the face a direction passes through and their weights
// (non-negative, summing to 1).
struct HrtfFaceWeights {
  std::array<std::uint32_t, 3> vertex{};
  std::array<float, 3> weight{};
  std::uint32_t face = 0;
};

struct HrtfSphere {
  std::uint32_t sample_rate = 0;
  std::uint32_t hrir_length = 0;
  std::vector<HrtfPoint> points;
  std::vector<std::array<std::uint32_t, 3>> faces;

  // Derived from the faces: per face, the inverse of the matrix whose
  // columns are its corners' unit directions (row-major); a face whose
  // corners are coplanar with the centre has no inverse and is never chosen.
  std::vector<std::array<float, 9>> face_inverse;
  std::vector<bool> face_usable;

  // Builds the face lookup. Called by the reader; call it again after
  // changing points or faces by hand.
  void build_lookup();

  // The face that the ray from the centre along `dir` passes through, with
  // the barycentric weights of its corners. `hint` is tried first (the face
  // found last time). Without any face containing the ray, the nearest
  // point alone gets weight 1.
  HrtfFaceWeights locate(const Vec3& dir, std::uint32_t hint = 0) const;
};

// Parses a sphere from file bytes. Every size is checked against the length
// before anything is allocated. When `rate` is not 0 and differs from the
// file's rate, every response is resampled to `rate`.
Result<std::shared_ptr<const HrtfSphere>> parse_hrtf_sphere(std::span<const std::uint8_t> bytes, std::uint32_t rate);

// Reads and parses a sphere file; errors are the reader's own descriptions
// (the caller adds the path).
Result<std::shared_ptr<const HrtfSphere>> read_hrtf_sphere(const std::string& path, std::uint32_t rate);

// The file bytes of a sphere (responses must all have hrir_length samples).
std::vector<std::uint8_t> encode_hrtf_sphere(const HrtfSphere& sphere);

// Resamples one response from `from` Hz to `to` Hz with a band-limited
// resampler, scaled by from/to so its frequency response keeps its level.
Result<std::vector<float>> resample_hrir(std::span<const float> hrir, std::uint32_t from, std::uint32_t to);

}  // namespace velmora
