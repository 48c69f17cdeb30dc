// Converts a SOFA file of head-related impulse responses (free-field HRIRs,
// two receivers) into the engine's HRIR sphere file.
//
//   sofa_to_hrtf <input.sofa> <output.bin>
//
// Each measurement direction becomes a point on the unit sphere in the
// listener's frame (x right, y up, z forward); the faces are the triangles
// of the points' convex hull. Stored delays are folded into the responses,
// and every response is scaled by one factor so that the frontal pair
// carries unit energy on average. The responses keep the file's sample
// rate (the engine resamples when it reads them).
#include <mysofa.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "convex_hull.hpp"
#include "engine/tracks/hrtf_sphere.hpp"

namespace {

int fail(const std::string& text) {
  std::fprintf(stderr, "sofa_to_hrtf: %s\n", text.c_str());
  return 1;
}

// The delay of measurement m, receiver r, in samples (0 when none stored).
unsigned delay_of(const MYSOFA_HRTF& h, unsigned m, unsigned r) {
  const MYSOFA_ARRAY& d = h.DataDelay;
  float v = 0;
  if (d.elements == h.R)
    v = d.values[r];
  else if (d.elements == h.M * h.R)
    v = d.values[m * h.R + r];
  return v > 0 && std::isfinite(v) ? static_cast<unsigned>(std::lround(v)) : 0u;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return fail("usage: sofa_to_hrtf <input.sofa> <output.bin>");
  int e = 0;
  MYSOFA_HRTF* h = mysofa_load(argv[1], &e);
  if (!h || e != MYSOFA_OK)
    return fail(std::string("cannot read '") + argv[1] + "' (libmysofa error " + std::to_string(e) + ")");
  if ((e = mysofa_check(h)) != MYSOFA_OK) {
    mysofa_free(h);
    return fail(std::string("'") + argv[1] + "' is not a usable HRIR file (libmysofa error " + std::to_string(e) + ")");
  }
  mysofa_tocartesian(h);
  if (h->R != 2 || h->M < 4 || h->N == 0 || h->DataSamplingRate.elements < 1) {
    mysofa_free(h);
    return fail("expected two receivers and at least four measurements");
  }
  const double rate = h->DataSamplingRate.values[0];
  if (!(rate > 0) || rate > 4294967295.0) {
    mysofa_free(h);
    return fail("bad sample rate");
  }
  // SOFA's frame: x forward, y left, z up. The receiver further to the left
  // (larger y) is the left ear.
  unsigned left_rx = 0;
  if (h->ReceiverPosition.elements >= 6 && h->ReceiverPosition.values[4] > h->ReceiverPosition.values[1]) left_rx = 1;

  unsigned max_delay = 0;
  for (unsigned m = 0; m < h->M; ++m)
    for (unsigned r = 0; r < 2; ++r) max_delay = std::max(max_delay, delay_of(*h, m, r));
  const unsigned len = h->N + max_delay;

  velmora::HrtfSphere sphere;
  sphere.sample_rate = static_cast<std::uint32_t>(std::lround(rate));
  sphere.hrir_length = len;
  std::vector<sofa_to_hrtf::Point> dirs;
  for (unsigned m = 0; m < h->M; ++m) {
    const float* sp = &h->SourcePosition.values[3 * m];
    const double x = -sp[1], y = sp[2], z = sp[0];
    const double r = std::sqrt(x * x + y * y + z * z);
    if (!(r > 0) || !std::isfinite(r)) continue;
    const sofa_to_hrtf::Point u{x / r, y / r, z / r};
    bool repeat = false;
    for (const auto& d : dirs)
      repeat = repeat || (std::fabs(d[0] - u[0]) + std::fabs(d[1] - u[1]) + std::fabs(d[2] - u[2]) < 1e-6);
    if (repeat) continue;
    dirs.push_back(u);
    velmora::HrtfPoint pt;
    pt.position = {static_cast<float>(u[0]), static_cast<float>(u[1]), static_cast<float>(u[2])};
    for (unsigned ear = 0; ear < 2; ++ear) {
      const unsigned rx = ear == 0 ? left_rx : 1 - left_rx;
      std::vector<float> ir(len, 0.0f);
      const float* src = &h->DataIR.values[(m * h->R + rx) * h->N];
      const unsigned d = delay_of(*h, m, rx);
      for (unsigned i = 0; i < h->N; ++i) ir[d + i] = src[i];
      (ear == 0 ? pt.left : pt.right) = std::move(ir);
    }
    sphere.points.push_back(std::move(pt));
  }
  mysofa_free(h);

  // One scale for all: the frontal pair's mean energy becomes 1.
  std::size_t front = 0;
  for (std::size_t i = 1; i < dirs.size(); ++i)
    if (dirs[i][2] > dirs[front][2]) front = i;
  double energy = 0;
  for (float s : sphere.points[front].left) energy += static_cast<double>(s) * s;
  for (float s : sphere.points[front].right) energy += static_cast<double>(s) * s;
  energy /= 2;
  if (!(energy > 0)) return fail("the frontal response is silent");
  const float scale = static_cast<float>(1.0 / std::sqrt(energy));
  for (auto& pt : sphere.points) {
    for (float& s : pt.left) s *= scale;
    for (float& s : pt.right) s *= scale;
  }

  for (const auto& t : sofa_to_hrtf::convex_hull(dirs)) sphere.faces.push_back(t);
  if (sphere.faces.empty()) return fail("the measurement directions span no volume");

  const std::filesystem::path out(argv[2]);
  std::error_code ec;
  if (out.has_parent_path()) std::filesystem::create_directories(out.parent_path(), ec);
  const auto bytes = velmora::encode_hrtf_sphere(sphere);
  const std::string tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) return fail("cannot write '" + tmp + "'");
  }
  std::filesystem::rename(tmp, out, ec);
  if (ec) return fail("cannot write '" + out.string() + "': " + ec.message());
  std::printf("sofa_to_hrtf: %zu points, %zu faces, %u samples at %u Hz -> %s\n", sphere.points.size(),
              sphere.faces.size(), sphere.hrir_length, sphere.sample_rate, out.string().c_str());
  return 0;
}
