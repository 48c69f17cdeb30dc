#pragma once
// Waiting in a test for something another thread or process brings about.
#include <chrono>
#include <functional>
#include <thread>

namespace velmora::test {

// Asks `cond` every `poll` until it holds (true) or `limit` has passed
// (false). The poll interval suits the question: a process started to ask it
// wants a longer one than an atomic read.
inline bool poll_until(const std::function<bool()>& cond, std::chrono::milliseconds limit,
                       std::chrono::milliseconds poll) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace velmora::test
