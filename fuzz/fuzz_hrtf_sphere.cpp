// The HRIR sphere file over arbitrary bytes, read at its own rate and
// resampled, and a lookup of a few directions in whatever was read.
// fuzz-sources: src/engine/tracks/hrtf_sphere.cpp src/base/text.cpp
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/tracks/hrtf_sphere.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::span<const std::uint8_t> bytes(data, size);
  for (std::uint32_t rate : {0u, 44100u}) {
    auto sphere = parse_hrtf_sphere(bytes, rate);
    if (!sphere) continue;
    const HrtfSphere& s = **sphere;
    for (const auto& p : s.points)
      if (p.left.size() != p.right.size()) std::abort();
    if (s.points.empty()) continue;
    for (const Vec3& dir : {Vec3{0, 0, 1}, Vec3{1, 0, 0}, Vec3{0, -1, 0}, Vec3{0.3f, 0.4f, -0.5f}}) {
      const HrtfFaceWeights w = s.locate(dir);
      for (std::uint32_t v : w.vertex)
        if (v >= s.points.size()) std::abort();
    }
  }
  return 0;
}
