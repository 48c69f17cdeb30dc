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

// Whether resident memory means what it says in this build: the address
// sanitizer holds freed memory back in its quarantine and the thread
// sanitizer keeps shadow memory, so memory bounds are checked only in
// ordinary builds (the engine the tests start is built the same way).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kMemoryFiguresHold = false;
#else
inline constexpr bool kMemoryFiguresHold = true;
#endif

// nullopt when the process is gone.
std::optional<ProcStats> proc_stats(pid_t pid);

}  // namespace velmora::test
