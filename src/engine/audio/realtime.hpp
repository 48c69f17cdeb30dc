#pragma once
// Real-time scheduling for the threads that feed and drain audio devices:
// the output stream's audio thread and each capture thread ask for
// SCHED_FIFO at a modest priority, where the process may have it. Nothing
// else in the engine runs at that priority. Where it is refused the threads
// run at normal priority and one line on standard error says so, once per
// process.
#include <sched.h>

#include <thread>

namespace velmora::audio {

// Low among real-time priorities (1..99): above every normal thread, below
// the sound server's own and the kernel's interrupt threads.
inline constexpr int kAudioThreadPriority = 10;

// Whether the request is made at all (start-up setting; on by default).
void set_realtime_priority_enabled(bool enabled);
bool realtime_priority_enabled();

// Asks SCHED_FIFO at kAudioThreadPriority for `thread`, from the thread that
// started it (so the audio thread itself never writes the warning). True
// when granted; false when switched off or refused.
bool raise_to_realtime(std::thread& thread);

// While it lives, the calling thread runs at normal priority if it ran at a
// real-time one; it gets its own back at the end. For opening a device from
// the audio thread: a sound server's ALSA plugin starts a client thread of
// its own when the PCM opens, and a new thread inherits its creator's
// scheduling, so that thread would otherwise run at the audio thread's
// priority too.
class NormalPriorityScope {
 public:
  NormalPriorityScope();
  ~NormalPriorityScope();
  NormalPriorityScope(const NormalPriorityScope&) = delete;
  NormalPriorityScope& operator=(const NormalPriorityScope&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool lowered_ = false;
};

}  // namespace velmora::audio
