#pragma once
// Capture-side engine state: the running recordings.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/cell.hpp"
#include "base/cells.hpp"
#include "base/result.hpp"
#include "engine/audio/capture_device.hpp"
#include "engine/audio/playback.hpp"

namespace velmora {

class RecordingOutcome;

// A registered recording: what the session commands read of it.
struct InputSession {
  std::string path;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  Atomic<std::uint64_t> samples_written;
  Atomic<float> peak;
  Atomic<bool> stop;
  std::shared_ptr<audio::Sink> monitor;
  std::thread thread;
  std::shared_ptr<RecordingOutcome> outcome;

  InputSession() = default;
  InputSession(const InputSession&) = delete;
  InputSession& operator=(const InputSession&) = delete;
  // A recording still running when its record goes (the engine ending)
  // is stopped and its file completed.
  ~InputSession() {
    if (!thread.joinable()) return;
    if (stop) stop->store(true);
    thread.join();
  }
};

// Starts a recording's thread running `body`; fails with the system's text.
using RecordingThreadStarter = Result<std::thread> (*)(std::function<void()> body);
Result<std::thread> start_recording_thread(std::function<void()> body);

// The recordings by name. A name that input_start has reserved and not yet
// registered maps to null: it is taken, but neither listed nor stoppable.
struct CaptureState {
  RwCell<std::map<std::string, std::shared_ptr<InputSession>>> input_sessions;
  std::shared_ptr<audio::CaptureBackend> backend = audio::alsa_capture_backend();
  RecordingThreadStarter start_thread = &start_recording_thread;
};

}  // namespace velmora
