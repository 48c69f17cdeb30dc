/*
 * Forks processes that spin until the destructor kills and reaps them, and separately scans a
 * recording for long gaps between loud samples. The pids kept by the constructor are what the
 * destructor works from.
 */
#include "cpu_load.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <thread>

namespace velmora::test {

CpuLoad::CpuLoad(unsigned count) {
  if (count == 0) {
    cpu_set_t set;
    CPU_ZERO(&set);
    count = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<unsigned>(CPU_COUNT(&set)) : 0;
    if (count == 0) count = std::max(1u, std::thread::hardware_concurrency());
  }
  const pid_t parent = ::getpid();
  for (unsigned i = 0; i < count; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and the loop.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // A parent that died before the prctl call triggers no death signal, so a changed parent pid
      // ends the child here instead of letting it spin on.
      if (::getppid() != parent) ::_exit(0);
      volatile std::uint64_t spin = 0;
      for (;;) spin = spin + 1;
    }
    if (pid > 0) pids_.push_back(pid);
  }
}

CpuLoad::~CpuLoad() {
  for (pid_t p : pids_) ::kill(p, SIGKILL);
  for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
}

std::vector<std::pair<double, double>> silent_stretches(const std::vector<float>& x, int rate, double min_seconds,
                                                        double threshold) {
  std::vector<std::pair<double, double>> out;
  std::optional<std::size_t> first, last_loud;
  const auto min_frames = static_cast<std::size_t>(min_seconds * rate);
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) <= threshold) continue;
    if (!first) first = i;
    // Quiet before the first or after the last loud sample is never reported. At rate 1000 with
    // min_seconds 0.01, loud samples at 100 and 120 give 19 > 10, hence (0.001, 0.019).
    if (last_loud && i - *last_loud - 1 > min_frames) {
      out.emplace_back(static_cast<double>(*last_loud + 1 - *first) / rate,
                       static_cast<double>(i - *last_loud - 1) / rate);
    }
    last_loud = i;
  }
  return out;
}

}  // namespace velmora::test
