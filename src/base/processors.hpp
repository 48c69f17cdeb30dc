#pragma once
// How many processors this process may run on.
namespace velmora {

// The processors of the process's affinity mask (what `taskset` or a
// container's cpuset allows), which can be fewer than the machine has; 0
// when the system does not tell.
unsigned allowed_processor_count();

}  // namespace velmora
