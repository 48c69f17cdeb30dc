// Real-time priority: a thread opened from inside NormalPriorityScope (as the
// output does when it reopens its device) starts at normal priority, and the
// opening thread gets its real-time priority back afterwards.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <mutex>
#include <thread>

#include "engine/audio/realtime.hpp"

namespace velmora::audio {
namespace {

int policy_of(pthread_t t) {
  int policy = -1;
  sched_param p{};
  pthread_getschedparam(t, &policy, &p);
  return policy;
}

TEST(NormalPriorityScope, ThreadsStartedInsideRunAtNormalPriorityAndTheOwnerGetsItsBack) {
  struct Seen {
    int before = -1, inside = -1, child_inside = -1, child_outside = -1, after = -1;
  } seen;
  std::thread t;
  auto body = [&] {
    seen.before = policy_of(pthread_self());
    {
      NormalPriorityScope normal;
      seen.inside = policy_of(pthread_self());
      std::thread child([&] { seen.child_inside = policy_of(pthread_self()); });
      child.join();
    }
    seen.after = policy_of(pthread_self());
    std::thread child([&] { seen.child_outside = policy_of(pthread_self()); });
    child.join();
  };
  // Started blocked so that the priority is raised before the body runs.
  std::mutex gate;
  gate.lock();
  t = std::thread([&] {
    std::lock_guard wait(gate);
    body();
  });
  const bool raised = raise_to_realtime(t);
  gate.unlock();
  t.join();
  if (!raised) GTEST_SKIP() << "real-time priority is not granted here";
  EXPECT_EQ(seen.before, SCHED_FIFO);
  EXPECT_EQ(seen.inside, SCHED_OTHER);
  EXPECT_EQ(seen.child_inside, SCHED_OTHER);
  EXPECT_EQ(seen.after, SCHED_FIFO);
  EXPECT_EQ(seen.child_outside, SCHED_FIFO);  // the inheritance the scope exists for
}

TEST(NormalPriorityScope, LeavesANormalThreadAsItIs) {
  const int before = policy_of(pthread_self());
  ASSERT_NE(before, SCHED_FIFO);
  {
    NormalPriorityScope normal;
    EXPECT_EQ(policy_of(pthread_self()), before);
  }
  EXPECT_EQ(policy_of(pthread_self()), before);
}

}  // namespace
}  // namespace velmora::audio
