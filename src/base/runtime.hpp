#pragma once
// The asynchronous runtime: one event loop per worker thread. A connection
// (or a task) is placed on one loop and stays there, so its steps never hop
// between threads; loops are chosen round-robin.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "base/result.hpp"

namespace velmora {

class Runtime {
 public:
  explicit Runtime(std::uint64_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts one thread per loop; fails with the system's error text.
  Result<void> start();
  void stop();

  asio::any_io_executor executor(std::size_t i = 0) { return loops_[i % loops_.size()]->get_executor(); }
  asio::io_context& loop(std::size_t i = 0) { return *loops_[i % loops_.size()]; }
  asio::any_io_executor next_executor();
  asio::io_context& next_loop();
  std::size_t size() const { return loops_.size(); }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace velmora
