#include "convex_hull.hpp"

#include <cmath>
#include <map>
#include <utility>

namespace sofa_to_hrtf {

namespace {

Point sub(const Point& a, const Point& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Point cross(const Point& a, const Point& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Point& a, const Point& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Signed volume: positive when d lies on the outer side of triangle abc.
double side(const std::vector<Point>& p, const Triangle& t, const Point& d) {
  return dot(cross(sub(p[t[1]], p[t[0]]), sub(p[t[2]], p[t[0]])), sub(d, p[t[0]]));
}

constexpr double kEps = 1e-13;

// Measurement grids are full of four points on one circle (and rings of
// points in one plane), where the side tests would come out as rounding
// noise. Every point is moved by a fixed pseudo-random amount far above that
// noise (and far below the grid's spacing) so that each test has a definite
// answer; the triangles found are those of the moved points.
std::vector<Point> perturbed(const std::vector<Point>& in) {
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / static_cast<double>(1ull << 53) - 0.5;
  };
  std::vector<Point> out(in.size());
  for (std::size_t i = 0; i < in.size(); ++i)
    for (int k = 0; k < 3; ++k) out[i][k] = in[i][k] + 2e-5 * next();
  return out;
}

}  // namespace

std::vector<Triangle> convex_hull(const std::vector<Point>& points) {
  const std::vector<Point> p = perturbed(points);
  const std::uint32_t n = static_cast<std::uint32_t>(p.size());
  if (n < 4) return {};
  // A first tetrahedron: two distinct points, a third off their line, a
  // fourth off their plane.
  std::uint32_t a = 0, b = n, c = n, d = n;
  for (std::uint32_t i = 1; i < n && b == n; ++i)
    if (dot(sub(p[i], p[a]), sub(p[i], p[a])) > kEps) b = i;
  if (b == n) return {};
  for (std::uint32_t i = 1; i < n && c == n; ++i) {
    const Point x = cross(sub(p[b], p[a]), sub(p[i], p[a]));
    if (dot(x, x) > kEps) c = i;
  }
  if (c == n) return {};
  for (std::uint32_t i = 1; i < n && d == n; ++i)
    if (std::fabs(side(p, {a, b, c}, p[i])) > kEps) d = i;
  if (d == n) return {};

  std::vector<Triangle> faces;
  if (side(p, {a, b, c}, p[d]) > 0)
    faces = {{a, c, b}, {a, b, d}, {b, c, d}, {c, a, d}};
  else
    faces = {{a, b, c}, {a, d, b}, {b, d, c}, {c, d, a}};

  for (std::uint32_t i = 0; i < n; ++i) {
    if (i == a || i == b || i == c || i == d) continue;
    std::vector<bool> visible(faces.size());
    bool any = false;
    for (std::size_t f = 0; f < faces.size(); ++f) {
      visible[f] = side(p, faces[f], p[i]) > kEps;
      any = any || visible[f];
    }
    if (!any) continue;  // inside, on the hull, or a repeat
    // Edges of the visible faces whose reverse belongs to no visible face
    // form the horizon; each becomes a new face with the point.
    std::map<std::pair<std::uint32_t, std::uint32_t>, int> edges;
    for (std::size_t f = 0; f < faces.size(); ++f)
      if (visible[f])
        for (int k = 0; k < 3; ++k) edges[{faces[f][k], faces[f][(k + 1) % 3]}] = 1;
    std::vector<Triangle> next;
    next.reserve(faces.size() + 2);
    for (std::size_t f = 0; f < faces.size(); ++f)
      if (!visible[f]) next.push_back(faces[f]);
    for (const auto& [e, unused] : edges)
      if (!edges.count({e.second, e.first})) next.push_back({e.first, e.second, i});
    faces = std::move(next);
  }
  return faces;
}

}  // namespace sofa_to_hrtf
