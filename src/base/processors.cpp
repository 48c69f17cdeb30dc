/*
 * Counts the CPUs in the calling thread's affinity mask, giving 0 when the query fails.
 */
#include "base/processors.hpp"

#include <sched.h>

namespace velmora {

unsigned allowed_processor_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  const int count = CPU_COUNT(&set);
  return count > 0 ? static_cast<unsigned>(count) : 0;
}

}  // namespace velmora
