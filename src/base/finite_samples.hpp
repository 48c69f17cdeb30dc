#pragma once
// Samples that are NaN or infinite made 0, so that one bad source or effect
// silences only itself and never the sum it joins. Safe on the audio thread.
#include <cfloat>
#include <cmath>
#include <cstddef>

namespace velmora {

// |x| <= FLT_MAX is false for NaN and both infinities.
inline float finite_or_zero(float x) { return std::fabs(x) <= FLT_MAX ? x : 0.0f; }

// dst[i] = finite_or_zero(src[i]) for i < n, in one pass (dst may be src).
void copy_finite(float* dst, const float* src, std::size_t n);

inline void zero_non_finite(float* p, std::size_t n) { copy_finite(p, p, n); }

// True when p[0, n) holds no NaN and no infinity.
bool all_finite(const float* p, std::size_t n);

}  // namespace velmora
