#pragma once
// The runtime facilities the engine's parts share: the executor tasks are
// spawned on, the pool for blocking work, the pool for writes and the runtime
// that spreads tasks over the event loops.
#include <cstdint>
#include <memory>

#include <asio.hpp>

#include "base/blocking_pool.hpp"

namespace velmora {

class Runtime;

// Threads of the write pool. Writes to files, pipes and devices run there, apart
// from loads and the rest of the blocking work: a write stalled on a reader
// that does not read (each gives up after its own stall limit) waits only on
// other writes, and no number of them delays a load.
inline constexpr std::uint64_t kWritePoolThreads = 4;

struct RuntimeServices {
  asio::any_io_executor executor;
  std::shared_ptr<BlockingPool> blocking_pool;
  std::shared_ptr<BlockingPool> write_pool;
  Runtime* runtime = nullptr;

  // The pool a write runs on: the write pool, or the blocking pool where
  // none was made (contexts built for tests).
  const std::shared_ptr<BlockingPool>& writes() const { return write_pool ? write_pool : blocking_pool; }
};

}  // namespace velmora
