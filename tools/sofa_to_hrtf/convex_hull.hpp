#pragma once
// The convex hull of points on a sphere, as triangles.
#include <array>
#include <cstdint>
#include <vector>

namespace sofa_to_hrtf {

using Point = std::array<double, 3>;
using Triangle = std::array<std::uint32_t, 3>;

// Triangles of the hull of `points`, each wound counter-clockwise seen from
// outside. Points that lie inside the hull (or repeat another) belong to no
// triangle. Empty when all points lie in one plane.
std::vector<Triangle> convex_hull(const std::vector<Point>& points);

}  // namespace sofa_to_hrtf
