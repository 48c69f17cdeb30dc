#pragma once
// The runtime facilities the engine's parts share: the executor tasks are
// spawned on, the pool for blocking work and the runtime that spreads tasks
// over the event loops.
#include <memory>

#include <asio.hpp>

#include "base/blocking_pool.hpp"

namespace velmora {

class Runtime;

struct RuntimeServices {
  asio::any_io_executor executor;
  std::shared_ptr<BlockingPool> blocking_pool;
  Runtime* runtime = nullptr;
};

}  // namespace velmora
