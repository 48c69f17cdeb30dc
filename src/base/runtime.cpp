/*
 * Builds a fixed set of single-threaded Asio event loops, runs each on its own thread and hands
 * them out in rotation.
 */
#include "base/runtime.hpp"

#include <algorithm>
#include <system_error>

namespace velmora {

Runtime::Runtime(std::uint64_t workers) {
  // More loops than this helps nothing; the count only bounds parallelism.
  std::uint64_t n = std::clamp<std::uint64_t>(workers, 1, 1024);
  for (std::uint64_t i = 0; i < n; ++i) {
    loops_.push_back(std::make_unique<asio::io_context>(1));
    // Without its guard a loop with no pending work would return from run() at once and end its
    // thread.
    guards_.push_back(asio::make_work_guard(*loops_.back()));
  }
}

Runtime::~Runtime() { stop(); }

Result<void> Runtime::start() {
  try {
    for (auto& l : loops_) {
      asio::io_context* ctx = l.get();
      threads_.emplace_back([ctx] { ctx->run(); });
    }
  } catch (const std::system_error& e) {
    // Joins the threads that did start; destroying a joinable std::thread would terminate the
    // process.
    stop();
    return err(std::string("failed to start worker threads: ") + e.what());
  }
  return {};
}

void Runtime::stop() {
  for (auto& l : loops_) l->stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

asio::any_io_executor Runtime::next_executor() { return next_loop().get_executor(); }

asio::io_context& Runtime::next_loop() {
  return *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
}

}  // namespace velmora
