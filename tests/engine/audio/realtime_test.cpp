// Real-time priority for a device's helper threads: a thread started inside
// AudioPriorityScope (as a sound server's ALSA plugin starts its client
// thread while the PCM opens) runs at the audio threads' priority, the
// opening thread gets its own scheduling back, and with the request turned
// off nothing changes.
#include "engine/audio/realtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <thread>

#include <gtest/gtest.h>

namespace velmora::audio {
namespace {

struct Scheduling {
  int policy = -1;
  int priority = -1;
};

Scheduling scheduling_of(pthread_t t) {
  Scheduling s;
  sched_param p{};
  if (pthread_getschedparam(t, &s.policy, &p) == 0) s.priority = p.sched_priority;
  return s;
}

// What a thread started now from the calling thread runs at.
Scheduling of_a_new_thread() {
  Scheduling s;
  std::thread([&] { s = scheduling_of(pthread_self()); }).join();
  return s;
}

bool realtime_granted() {
  sched_param p{};
  p.sched_priority = kAudioThreadPriority;
  bool granted = false;
  std::thread([&] { granted = pthread_setschedparam(pthread_self(), SCHED_FIFO, &p) == 0; }).join();
  return granted;
}

TEST(AudioPriorityScope, AThreadStartedInsideRunsAtTheAudioPriorityAndTheOpenerGetsItsOwnBack) {
  if (!realtime_granted()) GTEST_SKIP() << "real-time priority is not granted here";
  Scheduling before, inside, child, after, child_after;
  std::thread([&] {
    before = scheduling_of(pthread_self());
    {
      AudioPriorityScope scope;
      inside = scheduling_of(pthread_self());
      child = of_a_new_thread();
    }
    after = scheduling_of(pthread_self());
    child_after = of_a_new_thread();
  }).join();
  EXPECT_EQ(before.policy, SCHED_OTHER);
  EXPECT_EQ(inside.policy, SCHED_FIFO);
  EXPECT_EQ(child.policy, SCHED_FIFO);
  EXPECT_EQ(child.priority, kAudioThreadPriority);
  EXPECT_EQ(after.policy, SCHED_OTHER);
  EXPECT_EQ(child_after.policy, SCHED_OTHER);
}

TEST(AudioPriorityScope, KeepsAThreadThatIsRealTimeAlreadyAsItIs) {
  if (!realtime_granted()) GTEST_SKIP() << "real-time priority is not granted here";
  Scheduling inside, after;
  std::thread([&] {
    sched_param p{};
    p.sched_priority = kAudioThreadPriority + 1;
    ASSERT_EQ(pthread_setschedparam(pthread_self(), SCHED_RR, &p), 0);
    {
      AudioPriorityScope scope;
      inside = scheduling_of(pthread_self());
    }
    after = scheduling_of(pthread_self());
  }).join();
  EXPECT_EQ(inside.policy, SCHED_RR);
  EXPECT_EQ(inside.priority, kAudioThreadPriority + 1);
  EXPECT_EQ(after.policy, SCHED_RR);
}

TEST(AudioPriorityScope, DoesNothingWhenTheRequestIsOff) {
  set_realtime_priority_enabled(false);
  Scheduling inside, child;
  std::thread([&] {
    AudioPriorityScope scope;
    inside = scheduling_of(pthread_self());
    child = of_a_new_thread();
  }).join();
  set_realtime_priority_enabled(true);
  EXPECT_EQ(inside.policy, SCHED_OTHER);
  EXPECT_EQ(child.policy, SCHED_OTHER);
}

}  // namespace
}  // namespace velmora::audio
