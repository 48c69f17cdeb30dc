#pragma once
// Hands the allocator's free pages back to the system now and then. Each
// worker thread allocates from its own arena, and glibc returns a freed page
// in the middle of an arena only when asked, so a long-running engine whose
// load moves between threads would otherwise keep the high-water mark of
// every arena resident.
#include <chrono>

#include <asio.hpp>

namespace velmora {

inline constexpr std::chrono::seconds kMemoryTrimInterval{10};

// Runs until the executor stops.
asio::awaitable<void> memory_trim_task(std::chrono::milliseconds interval);

}  // namespace velmora
