#pragma once
// Figures of a running process read from /proc: resident memory, open file
// descriptors and threads.
#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace velmora::test {

struct ProcStats {
  std::uint64_t rss_kib = 0;
  std::uint64_t fds = 0;
  std::uint64_t socket_fds = 0;  // of fds, those that are sockets
  std::uint64_t threads = 0;
};

// nullopt when the process is gone.
std::optional<ProcStats> proc_stats(pid_t pid);

}  // namespace velmora::test
