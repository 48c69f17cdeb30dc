#pragma once
// Synthetic HRIR spheres for the binaural tests: an octahedron whose
// responses are single taps, so every rendered sample can be predicted.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tracks/hrtf_renderer.hpp"
#include "engine/tracks/hrtf_sphere.hpp"
#include "support/temp_dir.hpp"

namespace velmora::hrtf_test {

// Vertex order of the octahedron.
enum : std::uint32_t { kRight = 0, kLeft = 1, kUp = 2, kDown = 3, kFront = 4, kBack = 5 };

struct Tap {
  std::uint32_t delay;
  float gain;
};

// Ear taps per vertex: a source to the right reaches the right ear first and
// louder; above, below, in front and behind reach both ears alike.
struct OctahedronTaps {
  Tap near_ear{2, 1.0f};   // the ear on the source's side
  Tap far_ear{12, 0.25f};  // the other ear
  Tap centre{6, 0.5f};     // both ears, for up/down/front/back
};

inline HrtfSphere octahedron(std::uint32_t rate, std::uint32_t length = 32, OctahedronTaps taps = {}) {
  HrtfSphere s;
  s.sample_rate = rate;
  s.hrir_length = length;
  const Vec3 pos[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (std::uint32_t v = 0; v < 6; ++v) {
    HrtfPoint p;
    p.position = pos[v];
    p.left.assign(length, 0.0f);
    p.right.assign(length, 0.0f);
    Tap l = taps.centre, r = taps.centre;
    if (v == kRight) {
      r = taps.near_ear;
      l = taps.far_ear;
    } else if (v == kLeft) {
      l = taps.near_ear;
      r = taps.far_ear;
    }
    p.left.at(l.delay) = l.gain;
    p.right.at(r.delay) = r.gain;
    s.points.push_back(std::move(p));
  }
  // Eight faces, one per octant.
  for (std::uint32_t x : {kRight, kLeft})
    for (std::uint32_t y : {kUp, kDown})
      for (std::uint32_t z : {kFront, kBack}) s.faces.push_back({x, y, z});
  return s;
}

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

using velmora::test::TempDir;

// Writes the octahedron to `path` and returns the path.
inline std::string write_octahedron(const std::string& path, std::uint32_t rate, std::uint32_t length = 32,
                                    OctahedronTaps taps = {}) {
  write_bytes(path, encode_hrtf_sphere(octahedron(rate, length, taps)));
  return path;
}

// Frames of one render call.
constexpr std::size_t F = kHrtfRenderFrames;

// Directions of travel (source to listener) for sources at the octahedron's
// vertices.
inline const Vec3 kFromRight{-1, 0, 0};
inline const Vec3 kFromLeft{1, 0, 0};
inline const Vec3 kFromFront{0, 0, -1};

// The filter bank of a sphere, built from its encoded file as the engine
// reads one.
inline std::shared_ptr<const HrtfFilterBank> bank_of(const HrtfSphere& s, std::uint32_t rate) {
  auto parsed = parse_hrtf_sphere(encode_hrtf_sphere(s), rate);
  EXPECT_TRUE(parsed.ok()) << parsed.error();
  auto bank = HrtfFilterBank::build(parsed.value());
  EXPECT_TRUE(bank.ok()) << bank.error();
  return bank.value();
}

}  // namespace velmora::hrtf_test
