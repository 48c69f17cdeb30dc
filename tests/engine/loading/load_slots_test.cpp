// Timed loads under the load slots: order and bounds of concurrent loads,
// time-outs that give their slot back while the work runs on, counters and
// the load-time history, priority loads and failed tasks.
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "engine/app/engine.hpp"
#include "engine/loading/load_audio.hpp"
#include "engine/loading/load_test_support.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The fake body reads its behaviour from the source text:
// "<sleep ms>:<name>[:fail|:throw]".
struct Trace {
  // Guards the fields below, which the bodies write from other threads. Tests read without it only
  // after the loads they started have finished; where work may still be running they take the
  // lock.
  std::mutex m;
  std::vector<std::string> started;
  std::vector<std::string> finished;
  std::map<std::string, Clock::time_point> start_at, end_at;
  int running = 0;
  // The highest value running has reached, which shows how many bodies overlapped.
  int max_running = 0;
};
// The body receives nothing but the request, so it reaches the current test's record through this
// pointer. make_engine sets it, and TearDown clears it.
Trace* g_trace = nullptr;

Result<SharedAudio> fake_body(const LoadRequest& req) {
  // For 0:h1:fail this gives a sleep of 0, the name h1 and a failed result. Without a second colon
  // the name runs to the end of the text.
  const auto c1 = req.source.find(':');
  const int ms = std::stoi(req.source.substr(0, c1));
  const std::string rest = req.source.substr(c1 + 1);
  const std::string name = rest.substr(0, rest.find(':'));
  {
    std::lock_guard lk(g_trace->m);
    g_trace->started.push_back(name);
    g_trace->start_at[name] = Clock::now();
    g_trace->max_running = std::max(g_trace->max_running, ++g_trace->running);
  }
  // The lock is not held during the sleep. If it were, bodies could not overlap and max_running
  // would stay at 1 whatever the slots allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  {
    std::lock_guard lk(g_trace->m);
    g_trace->finished.push_back(name);
    g_trace->end_at[name] = Clock::now();
    --g_trace->running;
  }
  // The record is completed before throwing or failing, so running returns to its old value on
  // these ways out as well.
  if (rest.find(":throw") != std::string::npos) throw std::runtime_error("boom");
  if (rest.find(":fail") != std::string::npos) return err("load failed on purpose");
  DecodedAudio a;
  a.samples = {0.1f};
  return SharedAudio(std::make_shared<DecodedAudio>(std::move(a)));
}

class LoadSlots : public ::testing::Test {
 protected:
  Trace trace;
  asio::io_context io;
  std::shared_ptr<Engine> engine;
  // An empty optional means that the load has not reported yet, which is different from a load
  // that reported an error.
  std::vector<std::optional<Result<SharedAudio>>> results;

  void make_engine(std::uint64_t threads) {
    g_trace = &trace;
    engine = std::make_shared<Engine>(threads, std::chrono::seconds(5), 1 << 20);
    // The pool's 32 lies above the largest slot count used here, 8, so the limits measured come
    // from the slots and not from the pool.
    engine->services.blocking_pool = std::make_shared<BlockingPool>(32);
    engine->services.executor = io.get_executor();
  }
  void TearDown() override {
    // Must come before the pointer is cleared: a body whose caller timed out may still be running,
    // and it writes through g_trace when it ends.
    if (engine) engine->services.blocking_pool->shutdown(std::chrono::seconds(5));
    g_trace = nullptr;
  }

  // Parameters are taken by value because the coroutine outlives the call that spawns it; only out
  // points elsewhere.
  static asio::awaitable<void> one(std::shared_ptr<Engine> engine, std::string source, std::chrono::nanoseconds timeout,
                                   bool priority, std::optional<Result<SharedAudio>>* out) {
    LoadRequest req;
    req.source = std::move(source);
    // Shares ownership of the whole engine while pointing at its cache, so a request still in use
    // after a time-out keeps the cache alive. This has to happen before engine is moved away
    // below.
    req.cache = std::shared_ptr<RwCell<DecodeCache>>(engine, &engine->loading.decode_cache);
    BlockingLoadFn body = &fake_body;
    auto r = co_await run_load_with_timeout_using(std::move(engine), std::move(req), timeout, priority, body);
    out->emplace(std::move(r));
  }
  // Starts a load now (in spawn order) on the test's loop.
  void spawn(const std::string& source, std::chrono::nanoseconds timeout = 5s, bool priority = false) {
    // The coroutine keeps a pointer to this element. Tests reserve room first, because growth of
    // the vector would move the elements and leave earlier pointers dangling.
    results.emplace_back();
    asio::co_spawn(io, one(engine, source, timeout, priority, &results.back()), asio::detached);
  }
  void run() { io.run(); }
  std::size_t history() {
    return engine->loading.load_times.read([](const std::deque<float>& h) { return h.size(); });
  }
};

TEST_F(LoadSlots, OneSlotRunsLoadsOneAfterAnotherInRequestOrder) {
  make_engine(1);
  results.reserve(5);
  for (int i = 0; i < 5; ++i) spawn("20:l" + std::to_string(i));
  run();
  EXPECT_EQ(trace.started, (std::vector<std::string>{"l0", "l1", "l2", "l3", "l4"}));
  EXPECT_EQ(trace.max_running, 1);
  for (auto& r : results) EXPECT_TRUE(r && *r);
  EXPECT_EQ(engine->loading.loads_active.load(), 0u);
  EXPECT_EQ(engine->loading.loads_pending.load(), 0u);
  EXPECT_EQ(history(), 5u);
}

TEST_F(LoadSlots, ZeroThreadsMeansOneSlot) {
  make_engine(0);
  results.reserve(3);
  for (int i = 0; i < 3; ++i) spawn("10:z" + std::to_string(i));
  run();
  // A count of 0 taken literally would let no load start.
  EXPECT_EQ(trace.max_running, 1);
}

TEST_F(LoadSlots, ConcurrentLoadsAreBoundedBySlots) {
  make_engine(4);
  results.reserve(16);
  for (int i = 0; i < 16; ++i) spawn("40:c" + std::to_string(i));
  run();
  // Exactly 4 shows both that the bound holds and that the slots are really used side by side.
  EXPECT_EQ(trace.max_running, 4);
  EXPECT_EQ(trace.started.size(), 16u);
}

TEST_F(LoadSlots, TimedOutLoadGivesItsSlotBackWhileItsWorkRunsOn) {
  make_engine(1);
  results.reserve(2);
  // The caller gives up after 50 ms, while the body sleeps for 600. The next load should therefore
  // start soon after 50 ms; the check below allows 400.
  spawn("600:slow", 50ms);
  spawn("10:next");
  const auto t0 = Clock::now();
  run();
  ASSERT_TRUE(results[0]);
  ASSERT_FALSE(*results[0]);
  EXPECT_EQ(results[0]->error(), "Audio load timed out");
  ASSERT_TRUE(results[1] && *results[1]);
  // The next load started long before the slow work ended.
  for (int i = 0; i < 200; ++i) {
    // The mutex is released by hand around the sleep so that the slow body can record its end,
    // then locked again because the guard unlocks it on leaving the scope. The wait is bounded at
    // about 2 seconds.
    std::lock_guard lk(trace.m);
    if (trace.end_at.count("slow")) break;
    trace.m.unlock();
    std::this_thread::sleep_for(10ms);
    trace.m.lock();
  }
  std::lock_guard lk(trace.m);
  ASSERT_TRUE(trace.end_at.count("slow"));
  EXPECT_LT(trace.start_at["next"], trace.end_at["slow"]);
  EXPECT_LT(trace.start_at["next"] - t0, 400ms);
  EXPECT_EQ(history(), 1u);  // the time-out adds no entry
  EXPECT_EQ(engine->loading.loads_active.load(), 0u);
}

TEST_F(LoadSlots, ZeroTimeOutFailsUnlessTheResultIsAlreadyThere) {
  make_engine(2);
  results.reserve(1);
  spawn("30:zero", 0ns);
  run();
  ASSERT_TRUE(results[0]);
  EXPECT_FALSE(*results[0]);
  EXPECT_EQ(results[0]->error(), "Audio load timed out");
}

TEST_F(LoadSlots, HistoryKeepsTheLast64AndCountsFailedLoads) {
  make_engine(8);
  results.reserve(65);
  // Odd numbers from 1 to 63 fail, which makes 32 failures and 33 successes. A history without
  // failures would hold 33 entries, not the full 64.
  for (int i = 0; i < 65; ++i) spawn("0:h" + std::to_string(i) + (i % 2 ? ":fail" : ""));
  run();
  EXPECT_EQ(history(), 64u);
  int failed = 0;
  for (auto& r : results) failed += !*r;
  EXPECT_EQ(failed, 32);
  EXPECT_EQ(results[1]->error(), "load failed on purpose");
}

TEST_F(LoadSlots, FailedTaskReportsItselfAndAddsNoHistory) {
  make_engine(1);
  results.reserve(1);
  spawn("0:t:throw");
  run();
  ASSERT_FALSE(*results[0]);
  // A thrown exception becomes an error result with its text appended. Unlike a load that returns
  // an error, it adds no load time, but it still gives its slot back.
  EXPECT_EQ(results[0]->error(), "Audio load task failed: boom");
  EXPECT_EQ(history(), 0u);
  EXPECT_EQ(engine->loading.loads_active.load(), 0u);
}

TEST_F(LoadSlots, PriorityLoadQueuesBehindWaitingLoads) {
  make_engine(1);
  results.reserve(3);
  spawn("80:busy");
  spawn("10:waiting");
  spawn("10:priority", 5s, true);
  run();
  // Priority does not overtake: with the single slot taken, the load joins the queue behind the
  // one already waiting.
  EXPECT_EQ(trace.started, (std::vector<std::string>{"busy", "waiting", "priority"}));
}

TEST_F(LoadSlots, PriorityLoadTakesAFreeSlotAtOnce) {
  make_engine(2);
  results.reserve(2);
  spawn("80:busy");
  spawn("10:priority", 5s, true);
  run();
  EXPECT_EQ(trace.max_running, 2);
  EXPECT_LT(trace.start_at["priority"], trace.end_at["busy"]);
}

TEST_F(LoadSlots, CountersWhileLoadsWaitAndRun) {
  make_engine(1);
  results.reserve(3);
  for (int i = 0; i < 3; ++i) spawn("400:w" + std::to_string(i));
  // The loop runs on its own thread so that the test can read the counters midway. Each body lasts
  // 400 ms, which leaves time to look before the first one ends.
  std::thread runner([this] { run(); });
  // Wait until the first load holds the slot, then look while it runs.
  for (int i = 0; i < 300; ++i) {
    {
      std::lock_guard lk(trace.m);
      if (!trace.started.empty()) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(engine->loading.loads_active.load(), 1u);
  // Pending counts the loads waiting for a slot and leaves out the one that holds it.
  EXPECT_EQ(engine->loading.loads_pending.load(), 2u);
  runner.join();
  EXPECT_EQ(engine->loading.loads_active.load(), 0u);
  EXPECT_EQ(engine->loading.loads_pending.load(), 0u);
}

// With the real body: a load whose caller gave up still fills the cache.
asio::awaitable<void> real_load(std::shared_ptr<Engine> engine, std::string path, std::chrono::nanoseconds timeout,
                                std::optional<Result<SharedAudio>>* out) {
  YtdlpSettings settings;
  auto r = co_await load_audio_for_track(std::move(engine), std::move(path), std::move(settings), timeout, false);
  out->emplace(std::move(r));
}

TEST_F(LoadSlots, TimedOutLoadStillFillsTheDecodeCache) {
  make_engine(1);
  loadtest::TempDir dir;
  loadtest::write_wav(dir / "x.wav", 4000);
  std::optional<Result<SharedAudio>> first, second;
  asio::co_spawn(io, real_load(engine, dir / "x.wav", 0ns, &first), asio::detached);
  io.run();
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  // Waits up to about 2 seconds for the abandoned work to store its result. Starting the second
  // load earlier could miss the cache.
  for (int i = 0; i < 200 && !engine->loading.decode_cache.read([](const DecodeCache& c) { return c.size(); }); ++i)
    std::this_thread::sleep_for(10ms);
  // A context that has run out of work stays stopped, and without this call the next run would
  // return at once.
  io.restart();
  asio::co_spawn(io, real_load(engine, dir / "x.wav", 5s, &second), asio::detached);
  io.run();
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((**second)->samples.size(), 4000u);
  // The hit shows that the second result came from the timed-out load's work and not from a new
  // decode.
  EXPECT_EQ(engine->loading.decode_cache.read([](const DecodeCache& c) { return c.hits(); }), 1u);
}

}  // namespace
}  // namespace velmora
