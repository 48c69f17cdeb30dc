/*
 * Queues jobs under one mutex for detached worker threads, which take them oldest first and leave
 * after an idle timeout. Each worker shares ownership of the state, so one still busy when
 * shutdown() stops waiting can finish after the pool object is gone.
 */
#include "base/blocking_pool.hpp"

#include <system_error>
#include <thread>

namespace velmora {

struct BlockingPool::State {
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable done_cv;
  std::deque<PoolJob> jobs;
  std::uint64_t threads = 0;
  std::uint64_t idle = 0;
  std::uint64_t running = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::uint64_t max_threads, std::chrono::milliseconds idle)
    : st_(std::make_shared<State>()), max_(max_threads == 0 ? 1 : max_threads), idle_(idle) {}

BlockingPool::~BlockingPool() { shutdown(std::chrono::milliseconds(0)); }

std::uint64_t BlockingPool::threads() const {
  std::lock_guard lk(st_->m);
  return st_->threads;
}

void BlockingPool::submit(PoolJob job) {
  std::unique_lock lk(st_->m);
  if (st_->stopping) return;
  st_->jobs.push_back(std::move(job));
  // The new job is already counted: with 2 idle workers, a second queued job wakes one, while a
  // third asks for another thread.
  if (st_->jobs.size() <= st_->idle) {
    st_->cv.notify_one();
    return;
  }
  if (st_->threads < max_) {
    try {
      std::thread t([st = st_, idle = idle_] {
        std::unique_lock lk(st->m);
        for (;;) {
          if (st->jobs.empty()) {
            if (st->stopping) break;
            ++st->idle;
            bool got = st->cv.wait_for(lk, idle, [&] { return !st->jobs.empty() || st->stopping; });
            --st->idle;
            if (!got) break;  // idle too long
            continue;
          }
          PoolJob j = std::move(st->jobs.front());
          st->jobs.pop_front();
          ++st->running;
          lk.unlock();
          j();
          // Destroys the job's captures outside the lock and while it still counts as running.
          j = PoolJob();
          lk.lock();
          --st->running;
        }
        --st->threads;
        st->done_cv.notify_all();
      });
      // The new thread blocks on the mutex held here, so it cannot lower the count before this
      // raises it.
      ++st_->threads;
      t.detach();
      return;
    } catch (const std::system_error&) {
      // fall through: an existing thread takes it, or the caller runs it
    }
  }
  if (st_->threads == 0) {
    // The back is the job just pushed.
    PoolJob j = std::move(st_->jobs.back());
    st_->jobs.pop_back();
    lk.unlock();
    j();
  }
}

void BlockingPool::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock lk(st_->m);
  st_->stopping = true;
  // Jobs not yet started are dropped without running.
  st_->jobs.clear();
  st_->cv.notify_all();
  st_->done_cv.wait_for(lk, wait, [&] { return st_->running == 0; });
}

}  // namespace velmora
