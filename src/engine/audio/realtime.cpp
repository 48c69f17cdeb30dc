/*
 * Asks the kernel for SCHED_FIFO, either for a thread that is already running or for the calling
 * thread during a scope. Both paths read one process-wide switch first, so it counts at the moment
 * of each request, and a later change leaves threads already raised as they are. A refusal does
 * not stop the caller.
 */
#include "engine/audio/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <iostream>

namespace velmora::audio {

namespace {
std::atomic<bool> g_enabled{true};
std::atomic<bool> g_warned{false};
}  // namespace

void set_realtime_priority_enabled(bool enabled) { g_enabled.store(enabled, std::memory_order_relaxed); }
bool realtime_priority_enabled() { return g_enabled.load(std::memory_order_relaxed); }

bool raise_to_realtime(std::thread& thread) {
  if (!realtime_priority_enabled() || !thread.joinable()) return false;
  sched_param param{};
  param.sched_priority = kAudioThreadPriority;
  const int rc = pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &param);
  if (rc == 0) return true;
  // exchange hands back the old value, so of two threads refused at once just one prints.
  if (!g_warned.exchange(true)) {
    std::cerr << "Warning: real-time priority for the audio threads was refused (" << std::strerror(rc)
              << "); they run at normal priority" << std::endl;
  }
  return false;
}

AudioPriorityScope::AudioPriorityScope() {
  if (!realtime_priority_enabled()) return;
  if (pthread_getschedparam(pthread_self(), &policy_, &param_) != 0) return;
  if (policy_ == SCHED_FIFO || policy_ == SCHED_RR) return;
  sched_param audio{};
  audio.sched_priority = kAudioThreadPriority;
  raised_ = pthread_setschedparam(pthread_self(), SCHED_FIFO, &audio) == 0;
}

AudioPriorityScope::~AudioPriorityScope() {
  // Runs on pthread_self(), so the scope has to end on the thread that opened it.
  if (raised_) pthread_setschedparam(pthread_self(), policy_, &param_);
}

}  // namespace velmora::audio
