/*
 * Copies samples with NaN and infinities made 0, and tests whether a block is free of them. On
 * x86-64 with a GNU-compatible compiler, vector loops chosen by processor flags take the bulk and
 * report how many samples they covered, and a scalar loop finishes from there. Elsewhere the
 * scalar loops do all the work by the same rule.
 */
#include "base/finite_samples.hpp"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define VELMORA_FINITE_X86 1
#endif

namespace velmora {

namespace {

#ifdef VELMORA_FINITE_X86
// Eight samples a step where the processor has AVX2 (checked once).
__attribute__((target("avx2"))) std::size_t copy_finite_avx2(float* dst, const float* src, std::size_t n) {
  // Clearing the sign bit gives |x|. The ordered compare is false for NaN and yields all ones or
  // all zeros per lane, so the AND below keeps a sample's bits or leaves +0.0.
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256 max = _mm256_set1_ps(FLT_MAX);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256 x = _mm256_loadu_ps(src + i);
    const __m256 y = _mm256_loadu_ps(src + i + 8);
    const __m256 x_ok = _mm256_cmp_ps(_mm256_and_ps(x, abs_mask), max, _CMP_LE_OQ);
    const __m256 y_ok = _mm256_cmp_ps(_mm256_and_ps(y, abs_mask), max, _CMP_LE_OQ);
    _mm256_storeu_ps(dst + i, _mm256_and_ps(x, x_ok));
    _mm256_storeu_ps(dst + i + 8, _mm256_and_ps(y, y_ok));
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(src + i);
    const __m256 ok = _mm256_cmp_ps(_mm256_and_ps(x, abs_mask), max, _CMP_LE_OQ);
    _mm256_storeu_ps(dst + i, _mm256_and_ps(x, ok));
  }
  // With n = 29 the loops take 16 and 8 and return 24, leaving 5 samples to the caller.
  return i;
}

// SSE2 belongs to every x86-64 processor, so this path needs no run-time check.
std::size_t copy_finite_sse2(float* dst, const float* src, std::size_t n) {
  const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  const __m128 max = _mm_set1_ps(FLT_MAX);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128 x = _mm_loadu_ps(src + i);
    const __m128 ok = _mm_cmple_ps(_mm_and_ps(x, abs_mask), max);
    _mm_storeu_ps(dst + i, _mm_and_ps(x, ok));
  }
  return i;
}

// x * 0 is 0 for every finite x and NaN for a NaN or an infinity: the sums
// of those products stay 0 exactly while every sample is finite. Thirty-two
// samples a step, in four sums.
__attribute__((target("avx2,fma"))) bool all_finite_avx2(const float* p, std::size_t n, std::size_t& done) {
  const __m256 zero = _mm256_setzero_ps();
  __m256 a = zero, b = zero, c = zero, d = zero;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    a = _mm256_fmadd_ps(_mm256_loadu_ps(p + i), zero, a);
    b = _mm256_fmadd_ps(_mm256_loadu_ps(p + i + 8), zero, b);
    c = _mm256_fmadd_ps(_mm256_loadu_ps(p + i + 16), zero, c);
    d = _mm256_fmadd_ps(_mm256_loadu_ps(p + i + 24), zero, d);
  }
  for (; i + 8 <= n; i += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(p + i), zero, a);
  // Tells the caller where to resume: n = 77 gives 64 + 8 = 72.
  done = i;
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(a, b), _mm256_add_ps(c, d));
  // A NaN stays in its sum through later additions, and the unordered not-equal is true for it, so
  // one bad sample sets a mask bit.
  return _mm256_movemask_ps(_mm256_cmp_ps(sum, zero, _CMP_NEQ_UQ)) == 0;
}

bool cpu_has_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
// Until start-up sets them both flags read false, which selects the SSE2 copy and the scalar test.
// This one must stay first, as kFiniteFma is computed from it.
const bool kFiniteAvx2 = cpu_has_avx2();
const bool kFiniteFma = kFiniteAvx2 && __builtin_cpu_supports("fma");
#endif

}  // namespace

void copy_finite(float* dst, const float* src, std::size_t n) {
  std::size_t i = 0;
#ifdef VELMORA_FINITE_X86
  i = kFiniteAvx2 ? copy_finite_avx2(dst, src, n) : copy_finite_sse2(dst, src, n);
#endif
  for (; i < n; ++i) dst[i] = finite_or_zero(src[i]);
}

bool all_finite(const float* p, std::size_t n) {
  std::size_t i = 0;
#ifdef VELMORA_FINITE_X86
  if (kFiniteFma && !all_finite_avx2(p, n, i)) return false;
#endif
  bool ok = true;
  // The scalar rule relies on NaN comparing false, which -ffinite-math-only would let the compiler
  // ignore.
  for (; i < n; ++i) ok &= std::fabs(p[i]) <= FLT_MAX;
  return ok;
}

}  // namespace velmora
