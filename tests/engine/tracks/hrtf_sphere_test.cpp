// The HRIR sphere reader: layout, rejection of damaged files before any
// allocation, resampling, and the face lookup.
#include "engine/tracks/hrtf_sphere.hpp"

#include <cmath>
#include <cstring>
#include <numeric>

#include <gtest/gtest.h>

#include "hrtf_test_spheres.hpp"

namespace velmora {
namespace {

using namespace hrtf_test;

// Writes v lowest byte first, as the header fields and indices are stored. It overwrites in place
// without growing the buffer, so off + 4 must not exceed b.size().
void put_u32_at(std::vector<std::uint8_t>& b, std::size_t off, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

TEST(HrtfSphereFile, RoundTripKeepsEveryField) {
  const HrtfSphere src = octahedron(48000, 16);
  const auto bytes = encode_hrtf_sphere(src);
  // A 20-byte header, 8 faces of 3 four-byte indices, then per vertex a 12-byte position and 16
  // float taps for each ear: 20 + 96 + 6 * 140 = 956 bytes.
  EXPECT_EQ(bytes.size(), 20u + 4u * 24u + 6u * (12u + 8u * 16u));
  EXPECT_EQ(std::memcmp(bytes.data(), "HRIR", 4), 0);
  auto got = parse_hrtf_sphere(bytes, 48000);
  ASSERT_TRUE(got.ok()) << got.error();
  const HrtfSphere& s = *got.value();
  EXPECT_EQ(s.sample_rate, 48000u);
  EXPECT_EQ(s.hrir_length, 16u);
  ASSERT_EQ(s.points.size(), 6u);
  EXPECT_EQ(s.faces, src.faces);
  for (std::size_t v = 0; v < 6; ++v) {
    // Exact comparison works because the file and output rates are equal, so the taps are not
    // resampled.
    EXPECT_EQ(s.points[v].position, src.points[v].position);
    EXPECT_EQ(s.points[v].left, src.points[v].left);
    EXPECT_EQ(s.points[v].right, src.points[v].right);
  }
}

// Zero as the requested output rate means no resampling. A zero rate inside the file is a
// different matter and is refused, see the rate_zero case below.
TEST(HrtfSphereFile, RateZeroKeepsTheFileRate) {
  auto got = parse_hrtf_sphere(encode_hrtf_sphere(octahedron(44100, 16)), 0);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value()->sample_rate, 44100u);
  EXPECT_EQ(got.value()->hrir_length, 16u);
}

TEST(HrtfSphereFile, TrailingIndicesOfAnIncompleteFaceAreIgnored) {
  HrtfSphere s = octahedron(48000, 16);
  auto bytes = encode_hrtf_sphere(s);
  // Claim 25 indices: insert one more index before the vertex records.
  put_u32_at(bytes, 16, 25);
  // Index 5 is a valid vertex, so the only odd thing about the file is that 25 indices make 8
  // faces with one left over.
  const std::uint8_t extra[4] = {5, 0, 0, 0};
  bytes.insert(bytes.begin() + 20 + 4 * 24, extra, extra + 4);
  auto got = parse_hrtf_sphere(bytes, 48000);
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(got.value()->faces.size(), 8u);
  // The leftover index still takes up its four bytes. If the vertex records were read from right
  // after the 24 used indices, every position would be shifted by one float.
  EXPECT_EQ(got.value()->points[kFront].position, (Vec3{0, 0, 1}));
}

// One way to spoil a valid file. The damage functions capture nothing, so they convert to plain
// function pointers; error_part need only occur somewhere in the message.
struct BadFile {
  const char* name;
  void (*damage)(std::vector<std::uint8_t>&);
  const char* error_part;
};

class HrtfSphereRejects : public ::testing::TestWithParam<BadFile> {};

TEST_P(HrtfSphereRejects, WithAClearError) {
  auto bytes = encode_hrtf_sphere(octahedron(48000, 16));
  GetParam().damage(bytes);
  auto got = parse_hrtf_sphere(bytes, 48000);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().find(GetParam().error_part), std::string::npos) << got.error();
}

// Header fields sit at bytes 4 (rate), 8 (response length), 12 (vertex count) and 16 (index
// count); indices start at 20. Index 6 is the first one out of range for six vertices. 0x40000000
// indices of 4 bytes are 2^32 bytes, which is 0 in 32-bit arithmetic, and a length of 0xFFFFFFFF
// makes a record of 12 + 8 * length wrap to 4, so sizes must be computed wider. The flat faces use
// valid indices but span no area.
INSTANTIATE_TEST_SUITE_P(
    Damage, HrtfSphereRejects,
    ::testing::Values(BadFile{"empty", [](auto& b) { b.clear(); }, "too short for the header"},
                      BadFile{"header_cut", [](auto& b) { b.resize(19); }, "too short for the header"},
                      BadFile{"magic", [](auto& b) { b[0] = 'X'; }, "bad magic"},
                      BadFile{"length_zero", [](auto& b) { put_u32_at(b, 8, 0); }, "HRIR length is 0"},
                      BadFile{"rate_zero", [](auto& b) { put_u32_at(b, 4, 0); }, "sample rate is 0"},
                      BadFile{"no_vertices", [](auto& b) { put_u32_at(b, 12, 0); }, "no vertices"},
                      BadFile{"no_face", [](auto& b) { put_u32_at(b, 16, 2); }, "no complete face"},
                      BadFile{"index_out_of_range", [](auto& b) { put_u32_at(b, 20 + 4 * 7, 6); },
                              "names vertex 6 of 6"},
                      BadFile{"indices_past_end", [](auto& b) { put_u32_at(b, 16, 0x40000000u); },
                              "too short for 1073741824 indices"},
                      BadFile{"vertices_cut", [](auto& b) { b.pop_back(); }, "too short for 6 vertices"},
                      // Counts whose byte size would overflow 32 bits, or need gigabytes,
                      // are refused before anything is allocated.
                      BadFile{"huge_vertex_count", [](auto& b) { put_u32_at(b, 12, 0xFFFFFFFFu); },
                              "too short for 4294967295 vertices"},
                      BadFile{"huge_length", [](auto& b) { put_u32_at(b, 8, 0xFFFFFFFFu); },
                              "too short for 6 vertices of 4294967295"},
                      BadFile{"flat_faces",
                              [](auto& b) {
                                // Every face made of one vertex three times.
                                for (std::size_t i = 0; i < 24; ++i) put_u32_at(b, 20 + 4 * i, 0);
                              },
                              "no usable face"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HrtfSphereFile, ReadErrorsNameTheOsError) {
  TempDir dir;
  auto missing = read_hrtf_sphere((dir / "absent.bin").string(), 48000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // A directory exists, so it gets past the missing-file error and needs a check of its own.
  auto folder = read_hrtf_sphere(dir.path(), 48000);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(), "not a regular file");
  auto good = read_hrtf_sphere(write_octahedron((dir / "o.bin").string(), 48000), 48000);
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good.value()->points.size(), 6u);
}

TEST(HrtfSphereResample, ResponsesMoveToTheOutputRateKeepingLevelAndTime) {
  // A tap at 48 kHz sample 20 is 416.7 us late; at 44.1 kHz that is sample
  // 18.375.
  OctahedronTaps taps;
  taps.near_ear = {20, 1.0f};
  auto got = parse_hrtf_sphere(encode_hrtf_sphere(octahedron(48000, 64, taps)), 44100);
  ASSERT_TRUE(got.ok()) << got.error();
  const HrtfSphere& s = *got.value();
  EXPECT_EQ(s.sample_rate, 44100u);
  EXPECT_EQ(s.hrir_length, 59u);  // ceil(64 * 44100 / 48000)
  const auto& r = s.points[kRight].right;
  ASSERT_EQ(r.size(), 59u);
  // Compares magnitudes, since resampling rings and may leave negative taps beside the peak.
  const auto peak = std::max_element(r.begin(), r.end(), [](float a, float b) { return std::fabs(a) < std::fabs(b); });
  // The peak is a whole sample, so 0.6 admits only 18 (0.375 away); 19 would be 0.625 away.
  EXPECT_NEAR(static_cast<double>(peak - r.begin()), 18.375, 0.6);
  // The level at low frequencies (the sum of the taps) stays 1.
  EXPECT_NEAR(std::accumulate(r.begin(), r.end(), 0.0), 1.0, 0.02);
  // Every point is resampled, not only the first.
  EXPECT_EQ(s.points[kBack].left.size(), 59u);
  // Centre taps are 0.5 in both ears. Resampling without scaling by the rate ratio would leave a
  // sum near 0.5 * 44100 / 48000 = 0.46.
  EXPECT_NEAR(std::accumulate(s.points[kBack].left.begin(), s.points[kBack].left.end(), 0.0), 0.5, 0.01);
}

// The direction need not have unit length. Vertices left out of weights are not checked one by
// one, only through the total of 1.
struct LookupCase {
  const char* name;
  Vec3 dir;
  std::vector<std::pair<std::uint32_t, float>> weights;  // expected vertex weights
};

class HrtfSphereLocate : public ::testing::TestWithParam<LookupCase> {};

TEST_P(HrtfSphereLocate, BarycentricWeightsOfTheFaceAroundTheDirection) {
  HrtfSphere s = octahedron(48000);
  // A sphere put together by hand has no lookup yet; it must be built before locate().
  s.build_lookup();
  const LookupCase& c = GetParam();
  // The expected weights are the same for each hint, so a hint must not change the answer.
  for (std::uint32_t hint : {0u, 5u, 7u}) {
    const HrtfFaceWeights w = s.locate(c.dir, hint);
    float per_vertex[6] = {};
    // Summed per vertex because the order within a face is free, and a direction on an edge or
    // vertex may be answered by any of the faces that meet there.
    for (int k = 0; k < 3; ++k) per_vertex[w.vertex[k]] += w.weight[k];
    float total = 0;
    for (float x : per_vertex) total += x;
    EXPECT_NEAR(total, 1.0f, 1e-5f);
    for (const auto& [v, wt] : c.weights) EXPECT_NEAR(per_vertex[v], wt, 1e-5f) << "vertex " << v << " hint " << hint;
  }
}

// The vertices lie on the axes, so each weight is the coordinate's share of the sum of magnitudes:
// {2, -1, -1} sums to 4 and gives 0.5, 0.25, 0.25.
INSTANTIATE_TEST_SUITE_P(
    Directions, HrtfSphereLocate,
    ::testing::Values(LookupCase{"at_right", {1, 0, 0}, {{kRight, 1.0f}}},
                      LookupCase{"at_back_long_vector", {0, 0, -7}, {{kBack, 1.0f}}},
                      LookupCase{"face_centre", {1, 1, 1}, {{kRight, 1 / 3.0f}, {kUp, 1 / 3.0f}, {kFront, 1 / 3.0f}}},
                      LookupCase{"edge_middle", {-1, 0, 1}, {{kLeft, 0.5f}, {kFront, 0.5f}}},
                      LookupCase{"quarter_along_edge", {0, -3, 1}, {{kDown, 0.75f}, {kFront, 0.25f}}},
                      LookupCase{"off_centre", {2, -1, -1}, {{kRight, 0.5f}, {kDown, 0.25f}, {kBack, 0.25f}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HrtfSphereLocateFallback, WithoutAFaceAroundTheRayTheNearestPointAlone) {
  // Only the upper-front-right face: a direction to the lower left has none.
  HrtfSphere s = octahedron(48000);
  // Faces are replaced before build_lookup(), which has to see the final list.
  s.faces = {{kRight, kUp, kFront}};
  s.build_lookup();
  const HrtfFaceWeights w = s.locate({-1, -0.2f, 0.1f});
  // The left vertex belongs to no remaining face, so the fallback must search all points, not only
  // those used by faces. Its dot product with the direction is 1, against 0.2 for down and 0.1 for
  // front.
  EXPECT_EQ(w.vertex[0], kLeft);
  EXPECT_FLOAT_EQ(w.weight[0], 1.0f);
  EXPECT_FLOAT_EQ(w.weight[1] + w.weight[2], 0.0f);
}

}  // namespace
}  // namespace velmora
