#pragma once
// FFTW3f plans shared by the whole process. FFTW's planner is not
// thread-safe, so every plan is made under one lock, once per size, and then
// shared read-only; callers run a plan on their own arrays (made with
// fftwf_alloc_*, so their alignment matches the plan's) through the
// new-array execute calls, which need no lock.
#include <fftw3.h>

#include <cstddef>
#include <mutex>

namespace velmora {

// Whoever makes or destroys an FFTW plan in this process holds this lock
// meanwhile. Executing a plan needs no lock.
std::mutex& fftw_planner_lock();

// Real transforms of n points: n reals <-> n/2 + 1 complex values, the
// inverse unnormalised.
struct FftPlans {
  std::size_t n = 0;
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

// The plans for n points, made on the first call for that n (allocates and
// measures; not for the audio thread); null when FFTW cannot plan them.
// Never freed.
const FftPlans* real_fft_plans(std::size_t n);

}  // namespace velmora
