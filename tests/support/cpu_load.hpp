#pragma once
// Sound tests on a busy machine: busy-loop processes that load every core,
// and the silent stretches of a recorded tone.
#include <sys/types.h>

#include <cstddef>
#include <utility>
#include <vector>

namespace velmora::test {

// One busy-loop process per processor available (or `count` of them) at
// normal priority. Each is ended by its pid on destruction, and by the kernel
// should this process die first.
class CpuLoad {
 public:
  explicit CpuLoad(unsigned count = 0);
  ~CpuLoad();
  CpuLoad(const CpuLoad&) = delete;
  CpuLoad& operator=(const CpuLoad&) = delete;
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// Every run of samples whose magnitude stays at or below `threshold` for
// longer than `min_seconds`, between the first and the last sample above it:
// (start from the first loud sample, length), in seconds. A tone's zero
// crossings are far shorter than any dropout worth finding.
std::vector<std::pair<double, double>> silent_stretches(const std::vector<float>& x, int sample_rate,
                                                        double min_seconds, double threshold = 0.01);

}  // namespace velmora::test
