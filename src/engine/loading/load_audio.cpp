/*
 * Runs one audio load as a coroutine: it takes a load slot, hands the blocking body to the pool,
 * then waits on a timer that is both deadline and wake-up. The job and the coroutine share a
 * LoadRace; the job stores its answer there under the mutex and then has the timer cancelled, so a
 * wait that ends by expiry with no answer stored is a time-out. load_audio and
 * load_audio_for_track build the request and reach the common body through share.
 */
#include "engine/loading/load_audio.hpp"

#include <exception>
#include <mutex>

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

// What the blocking job and the waiting load share.
struct LoadRace {
  explicit LoadRace(asio::any_io_executor ex) : timer(std::move(ex)) {}
  std::mutex m;
  // Empty until the job answers; the waiting load moves the value out under m.
  std::optional<Result<SharedAudio>> result;
  asio::steady_timer timer;
  // Set when the body threw or the pool dropped the job, not when the body returned an error of
  // its own.
  bool task_failed = false;
  // Allocated apart from the race, so the request can hold the flag without keeping the race and
  // its timer alive.
  std::shared_ptr<std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);
};

void record_load_time(LoadContext& engine, Clock::time_point start) {
  const auto now = Clock::now();
  float ms = 0.0f;
  if (now > start) {
    const auto d = now - start;
    // Whole seconds and the remainder are converted apart: 2.5 s gives secs 2 and nanos 500000000,
    // hence 2500 ms.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
    ms = static_cast<float>((static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) * 1000.0);
  }
  engine.loading.load_times.write([&](std::deque<float>& h) {
    // Dropping the oldest entry before the push keeps the history at kLoadTimes entries.
    if (h.size() >= LoadingState::kLoadTimes) h.pop_front();
    h.push_back(ms);
  });
}

// Called from the pool's side. The result must be stored before the cancel is posted, since the
// woken load looks for it at once; the posted lambda holds the race until it has run.
void finish_race(const std::shared_ptr<LoadRace>& race, Result<SharedAudio> r, bool failed) {
  {
    std::lock_guard lk(race->m);
    race->result = std::move(r);
    race->task_failed = failed;
  }
  // Wake the waiting load on its own executor.
  asio::post(race->timer.get_executor(), [race] { race->timer.cancel(); });
}

// The blocking job. A job the pool drops without running still answers.
class LoadJob {
 public:
  LoadJob(std::shared_ptr<LoadRace> race, LoadRequest req, BlockingLoadFn body)
      : race_(std::move(race)), req_(std::move(req)), body_(body) {}
  // Moving leaves the source's race_ null, so the destructor of a moved-from job reports nothing.
  LoadJob(LoadJob&& o) noexcept : race_(std::move(o.race_)), req_(std::move(o.req_)), body_(o.body_) {}
  LoadJob& operator=(LoadJob&&) = delete;
  ~LoadJob() {
    if (race_) finish_race(race_, err("Audio load task failed: the blocking pool dropped the load"), true);
  }
  void operator()() {
    // Taking race_ out first silences the destructor: a job that ran answers from here and not a
    // second time as dropped.
    auto race = std::move(race_);
    try {
      auto r = body_(req_);
      finish_race(race, std::move(r), false);
    } catch (const std::exception& e) {
      finish_race(race, err(std::string("Audio load task failed: ") + e.what()), true);
    } catch (...) {
      finish_race(race, err("Audio load task failed: unknown failure"), true);
    }
  }

 private:
  std::shared_ptr<LoadRace> race_;
  LoadRequest req_;
  BlockingLoadFn body_;
};

bool race_done(LoadRace& race) {
  std::lock_guard lk(race.m);
  return race.result.has_value();
}

}  // namespace

LoadOptions default_load_options(const LoadContext& engine) {
  LoadOptions o;
  o.timeout = engine.loading.load_timeout;
  return o;
}

asio::awaitable<Result<SharedAudio>> run_load_with_timeout_using(LoadContextHandle engine, LoadRequest request,
                                                                 std::chrono::nanoseconds timeout, bool priority,
                                                                 BlockingLoadFn body) {
  engine->loading.loads_pending.fetch_add(1);
  AsyncSemaphore::Permit permit;
  // A raw slot is wrapped in a Permit at once, so both ways of getting one give it back through
  // the same reset.
  if (priority && engine->loading.load_slots.try_acquire_raw()) {
    permit = AsyncSemaphore::Permit(&engine->loading.load_slots);
  } else {
    permit = co_await engine->loading.load_slots.acquire();
  }
  engine->loading.loads_pending.fetch_sub(1);
  engine->loading.loads_active.fetch_add(1);
  // The clock starts once the slot is held, so queueing counts neither against the time-out nor in
  // the recorded time.
  const auto start = Clock::now();

  auto ex = co_await asio::this_coro::executor;
  auto race = std::make_shared<LoadRace>(ex);
  request.abandoned = race->abandoned;
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  // Comparing with the room left on the clock avoids overflow in start + timeout; a huge time-out
  // then waits until the clock's last point.
  if (timeout > Clock::time_point::max() - start)
    race->timer.expires_at(Clock::time_point::max());
  else
    race->timer.expires_at(start + std::chrono::duration_cast<Clock::duration>(timeout));

  engine->services.blocking_pool->submit(PoolJob(LoadJob(race, std::move(request), body)));

  // The job's wake-up is posted to this same single-threaded loop, so it
  // cannot run between the check below and the start of the wait.
  for (bool waited = false;; waited = true) {
    std::error_code ec;
    if (waited || !race_done(*race)) co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    std::optional<Result<SharedAudio>> r;
    bool task_failed = false;
    {
      std::lock_guard lk(race->m);
      // The result is looked at before ec, so one that arrives just as the deadline passes still
      // wins.
      if (race->result) {
        r = std::move(race->result);
        race->result.reset();
        task_failed = race->task_failed;
      }
    }
    if (r) {
      engine->loading.loads_active.fetch_sub(1);
      permit.reset();
      // A body that returned an error is still timed; a thrown or dropped job is not.
      if (!task_failed) record_load_time(*engine, start);
      co_return std::move(*r);
    }
    if (!ec) break;  // the deadline passed without a result
  }
  // The job still owns its share of the race, so its late answer is stored there harmlessly and
  // not read.
  race->abandoned->store(true);
  engine->loading.loads_active.fetch_sub(1);
  permit.reset();
  co_return Result<SharedAudio>(err(kLoadTimedOut));
}

asio::awaitable<Result<SharedAudio>> run_load_with_timeout(LoadContextHandle engine, LoadRequest request,
                                                           std::chrono::nanoseconds timeout, bool priority) {
  BlockingLoadFn body = &load_audio_blocking;
  co_return co_await run_load_with_timeout_using(std::move(engine), std::move(request), timeout, priority, body);
}

namespace {

asio::awaitable<Result<SharedAudio>> share(LoadContextHandle engine, LoadRequest req, std::chrono::nanoseconds timeout,
                                           bool priority) {
  co_return co_await run_load_with_timeout(std::move(engine), std::move(req), timeout, priority);
}

}  // namespace

asio::awaitable<Result<SharedAudio>> load_audio(LoadContextHandle engine, std::string source, LoadOptions options,
                                                const RequestContext& ctx, bool pin) {
  // The settings are fixed here, before the wait for a slot, and ctx is not used after this.
  YtdlpSettings settings = effective_ytdlp_settings(engine->loading.ytdlp.get(), ctx);
  LoadRequest req = make_load_request(engine, std::move(source), pin, std::move(settings));
  co_return co_await share(std::move(engine), std::move(req), options.timeout, options.priority);
}

asio::awaitable<Result<SharedAudio>> load_audio_for_track(LoadContextHandle engine, std::string source,
                                                          YtdlpSettings settings, std::chrono::nanoseconds timeout,
                                                          bool priority) {
  LoadRequest req = make_load_request(engine, std::move(source), false, std::move(settings));
  co_return co_await share(std::move(engine), std::move(req), timeout, priority);
}

}  // namespace velmora
