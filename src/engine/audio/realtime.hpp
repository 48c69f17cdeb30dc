#pragma once
// Real-time scheduling for the threads that feed and drain audio devices:
// the output stream's audio thread and each capture thread ask for
// SCHED_FIFO at a modest priority, where the process may have it, and so
// does the client thread a sound server's ALSA plugin starts for each of
// their devices (see AudioPriorityScope). Nothing else in the engine runs at
// that priority. Where it is refused the threads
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

// While it lives, the calling thread runs at the audio threads' priority
// (when the request is on and granted, and it does not run at a real-time
// priority already); it gets its own back at the end. For opening a device:
// a sound server's ALSA plugin starts a client thread of its own when the
// PCM opens, and that thread carries every sample between the audio thread
// and the server. A new thread inherits its creator's scheduling, so the
// plugin's thread runs at the audio thread's priority, never behind the
// other work of a busy machine. Nothing else is started under it.
class AudioPriorityScope {
 public:
  AudioPriorityScope();
  ~AudioPriorityScope();
  AudioPriorityScope(const AudioPriorityScope&) = delete;
  AudioPriorityScope& operator=(const AudioPriorityScope&) = delete;

 private:
  int policy_ = SCHED_OTHER;
  sched_param param_{};
  bool raised_ = false;
};

}  // namespace velmora::audio
