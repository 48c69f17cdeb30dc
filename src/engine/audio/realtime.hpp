#pragma once
// Real-time scheduling for the threads that feed and drain audio devices:
// the output stream's audio thread and each capture thread ask for
// SCHED_FIFO at a modest priority, where the process may have it. Nothing
// else in the engine runs at that priority. Where it is refused the threads
// run at normal priority and one line on standard error says so, once per
// process.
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

}  // namespace velmora::audio
