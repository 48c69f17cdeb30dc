// The blocking pool and the hand-over of blocking work from coroutines.
#include "base/blocking_pool.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Every way of construction adds one and destruction takes one away, so live returns to 0 only
// when constructions and destructions balance: a leaked copy leaves it above 0, a double
// destruction below.
struct Counted {
  static inline std::atomic<int> live{0};
  Counted() { ++live; }
  Counted(const Counted&) { ++live; }
  Counted(Counted&&) noexcept { ++live; }
  ~Counted() { --live; }
};

asio::awaitable<int> use_pool(BlockingPool& pool, std::shared_ptr<int> shared, std::thread::id* ran_on,
                              std::thread::id* resumed_on) {
  Counted probe;
  // Long enough to be on the heap in the common standard libraries, so the captured copy owns
  // memory of its own. Its length also gives the result: 5 + 200 = 205.
  std::string text(200, 'x');
  auto work = [shared, probe, text, ran_on] {
    *ran_on = std::this_thread::get_id();
    return *shared + static_cast<int>(text.size());
  };
  int r = co_await run_blocking(pool, std::move(work));
  *resumed_on = std::this_thread::get_id();
  co_return r;
}

TEST(RunBlocking, RunsOnThePoolResumesOnTheCallerAndReleasesCapturesOnce) {
  BlockingPool pool(2);
  auto shared = std::make_shared<int>(5);
  std::thread::id ran_on, resumed_on;
  asio::io_context io;
  auto fut = asio::co_spawn(io, use_pool(pool, shared, &ran_on, &resumed_on), asio::use_future);
  // Runs the coroutine on the test's thread and returns once it has finished, so the future is
  // ready and both thread ids are set.
  io.run();
  EXPECT_EQ(fut.get(), 205);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(resumed_on, std::this_thread::get_id());
  // One owner means that only the test's own pointer is left.
  EXPECT_EQ(shared.use_count(), 1) << "the work's captures must be released exactly once";
  EXPECT_EQ(Counted::live.load(), 0);
}

asio::awaitable<int> many(BlockingPool& pool, int n) {
  int sum = 0;
  for (int i = 0; i < n; ++i) {
    auto work = [i] { return i; };
    sum += co_await run_blocking(pool, std::move(work));
  }
  co_return sum;
}

// A single worker serves 500 hand-overs in turn; the results 0 to 499 add up to 124750.
TEST(RunBlocking, ManyInARow) {
  BlockingPool pool(1);
  asio::io_context io;
  auto fut = asio::co_spawn(io, many(pool, 500), asio::use_future);
  io.run();
  EXPECT_EQ(fut.get(), 499 * 500 / 2);
}

TEST(BlockingPool, ZeroThreadsBecomeOne) {
  BlockingPool pool(0);
  EXPECT_EQ(pool.max_threads(), 1u);
  std::atomic<bool> ran{false};
  pool.submit([&] { ran = true; });
  // Polls for at least 2.5 seconds before giving up, so a pool without a worker fails the test
  // instead of hanging it.
  for (int i = 0; i < 500 && !ran; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran.load());
}

TEST(BlockingPool, NeverMoreThreadsThanItsMaximum) {
  BlockingPool pool(3);
  std::atomic<int> running{0}, most{0}, done{0};
  for (int i = 0; i < 12; ++i) {
    pool.submit([&] {
      int now = ++running;
      int m = most.load();
      // Raises the recorded peak without a lock. A failed exchange reloads m, so the loop ends
      // once the peak is at least now.
      while (now > m && !most.compare_exchange_weak(m, now)) {
      }
      // Keeps the jobs overlapping, so that a surplus thread would show in the peak.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      --running;
      ++done;
    });
  }
  for (int i = 0; i < 1000 && done < 12; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(done.load(), 12);
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(pool.threads(), 3u);
}

TEST(BlockingPool, ShutdownWaitsOnlyAsLongAsAsked) {
  auto pool = std::make_unique<BlockingPool>(1);
  std::atomic<bool> started{false}, finished{false};
  auto release = std::make_shared<std::atomic<bool>>(false);
  pool->submit([&started, &finished, release] {
    started = true;
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    finished = true;
  });
  while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The job cannot end within these 50 ms, because release is set only further down.
  pool->shutdown(std::chrono::milliseconds(50));
  EXPECT_FALSE(finished.load()) << "shutdown must come back while the work still runs";
  // Work queued after shutdown is dropped.
  std::atomic<bool> late{false};
  pool->submit([&late] { late = true; });
  *release = true;
  while (!finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Gives the late job time to run if it had been queued after all. The wait for finished before
  // it also matters because the first job writes to locals of this test.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(late.load());
}

}  // namespace
}  // namespace velmora
