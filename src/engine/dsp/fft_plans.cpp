/*
 * Keeps one forward and inverse FFTW plan pair per size in a process-wide map, with lookup and
 * planning under one lock.
 */
#include "engine/dsp/fft_plans.hpp"

#include <map>

namespace velmora {

std::mutex& fftw_planner_lock() {
  static std::mutex m;
  return m;
}

const FftPlans* real_fft_plans(std::size_t n) {
  std::lock_guard lk(fftw_planner_lock());
  // Never destroyed: users may outlive every other static.
  static auto* plans = new std::map<std::size_t, FftPlans>();
  auto it = plans->find(n);
  if (it != plans->end()) return &it->second;
  float* t = fftwf_alloc_real(n);
  fftwf_complex* c = fftwf_alloc_complex(n / 2 + 1);
  FftPlans p;
  p.n = n;
  p.forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), t, c, FFTW_MEASURE);
  p.inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), c, t, FFTW_MEASURE);
  // The arrays serve only for planning, which overwrites them under FFTW_MEASURE; callers execute
  // on their own.
  fftwf_free(t);
  fftwf_free(c);
  if (!p.forward || !p.inverse) return nullptr;
  // Map nodes do not move, so pointers returned earlier stay valid as sizes are added.
  return &plans->emplace(n, p).first->second;
}

}  // namespace velmora
