#pragma once
// The engine's one output: open_default_output opens the default output
// device (falling back to the other listed output devices) with a stream and
// a mixer; OutputCells holds the engine's three cells for them; create_sink
// makes a sink on the current output and repairs the output once when that
// fails.
//
// The mixer outlives the streams that play it: the repair puts a new device
// under the same mixer, so sinks that were playing go on sounding on the
// reopened device, and sinks made meanwhile are not lost.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/result.hpp"
#include "engine/audio/audio_device.hpp"
#include "engine/audio/playback.hpp"

namespace velmora {

struct OpenedOutput {
  std::unique_ptr<audio::OutputStream> stream;
  audio::OutputHandle handle;
  std::optional<std::string> device_name;  // the default device's name, whichever device opened
};

// Every output opening, repairs included, asks the device for the request
// of the start-up settings (output_settings.hpp).

// Opens the default output on ALSA with a new mixer, then waits until the
// device plays (wait_until_flowing, at most kStartupFlowLimit; past it a
// warning line goes to standard error and the output is used all the same),
// so that a sink made afterwards is heard at once. A sound server can hold a
// new stream back for a second or more before it takes any audio.
Result<OpenedOutput> open_default_output();

inline constexpr std::chrono::milliseconds kStartupFlowLimit{2000};

// Waits until `stream`'s device has consumed its first period (it has taken
// more frames than its buffer holds), at most `limit`; false when the time
// ran out or the stream failed.
bool wait_until_flowing(const audio::OutputStream& stream, std::chrono::milliseconds limit);
// The same on `backend`, playing `mixer` (a new one when null). With
// `activate` false the new stream plays silence until activate() is called on
// it. Fails with "failed to open default output device: {}" carrying the
// default device's error.
Result<OpenedOutput> open_default_output(audio::DeviceBackend& backend, std::shared_ptr<audio::Mixer> mixer,
                                         bool activate = true);

// The engine's output cells: the stream (plain mutex), its handle and the
// device name (reader-writer locks). Copies share the cells.
struct OutputCells {
  struct StreamCell {
    std::mutex mu;
    std::unique_ptr<audio::OutputStream> stream;
  };
  struct HandleCell {
    mutable std::shared_mutex mu;
    audio::OutputHandle handle;
  };
  struct DeviceCell {
    mutable std::shared_mutex mu;
    std::optional<std::string> name;
  };

  // Empty cells: the first create_sink finds no stream and opens one.
  OutputCells();
  // Cells holding an opened output; repairs reopen on `backend`.
  explicit OutputCells(OpenedOutput opened, std::shared_ptr<audio::DeviceBackend> backend = audio::alsa_backend());

  audio::OutputHandle current_handle() const;
  std::optional<std::string> device_name() const;

  std::shared_ptr<StreamCell> stream;
  std::shared_ptr<HandleCell> handle;
  std::shared_ptr<DeviceCell> device;
  std::shared_ptr<audio::DeviceBackend> backend;
};

// A new sink on the current output. When that fails (the stream is closed,
// for instance after its device went away), reopens the default output once,
// under the same mixer, replaces the three cells and tries again; a second
// failure gives "Error creating sink after refreshing output: {}", a failed
// reopening its own error text with the cells left as they were. No lock is
// held while the device opens; the three cells are replaced together (stream
// mutex, then the handle's and the name's write locks), so repairs running at
// once leave the stream, handle and name of one opening.
Result<std::shared_ptr<audio::Sink>> create_sink(OutputCells& cells);

}  // namespace velmora
