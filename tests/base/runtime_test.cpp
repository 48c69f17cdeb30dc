// The runtime's event loops and the load semaphore.
#include "base/runtime.hpp"

#include <cerrno>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/async_semaphore.hpp"

namespace velmora {
namespace {

TEST(Runtime, OneThreadPerLoopAndRoundRobin) {
  Runtime rt(3);
  ASSERT_EQ(rt.size(), 3u);
  ASSERT_TRUE(rt.start().ok());
  std::set<std::thread::id> ids;
  for (std::size_t i = 0; i < 6; ++i) {
    std::promise<std::thread::id> p;
    auto f = p.get_future();
    asio::post(rt.next_executor(), [&p] { p.set_value(std::this_thread::get_id()); });
    ids.insert(f.get());
  }
  EXPECT_EQ(ids.size(), 3u) << "work spreads over every loop";
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
  rt.stop();
}

TEST(Runtime, ZeroWorkersStillHaveOneLoop) {
  Runtime rt(0);
  EXPECT_EQ(rt.size(), 1u);
  ASSERT_TRUE(rt.start().ok());
  std::promise<int> p;
  asio::post(rt.executor(), [&p] { p.set_value(7); });
  EXPECT_EQ(p.get_future().get(), 7);
}

asio::awaitable<void> take(AsyncSemaphore& s, std::vector<int>& order, int id,
                           std::vector<AsyncSemaphore::Permit>& held) {
  auto permit = co_await s.acquire();
  order.push_back(id);
  held.push_back(std::move(permit));
}

TEST(AsyncSemaphore, PermitsGoToWaitersInArrivalOrder) {
  asio::io_context io;
  AsyncSemaphore s(2);
  std::vector<int> order;
  std::vector<AsyncSemaphore::Permit> held;
  for (int i = 0; i < 5; ++i) asio::co_spawn(io, take(s, order, i, held), asio::detached);
  // Waiting coroutines keep the loop busy: run what is ready, then look.
  io.poll();
  io.restart();
  EXPECT_EQ(order, (std::vector<int>{0, 1}));
  EXPECT_EQ(s.available(), 0u);
  held.erase(held.begin());  // one permit back: the next waiter gets it
  io.poll();
  io.restart();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  held.clear();
  io.poll();
  io.restart();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  held.clear();
  EXPECT_EQ(s.available(), 2u) << "every permit comes back";
}

}  // namespace
}  // namespace velmora
