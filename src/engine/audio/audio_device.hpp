#pragma once
// The audio device layer: a thin layer over ALSA that names the default
// output device, lists the output devices and opens a playback device with
// an explicit period and buffer. The playback layer (playback.hpp) drives an
// opened device from its own audio thread.
//
// DeviceBackend is an interface so that tests can put a device in memory in
// place of ALSA.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora::audio {

enum class SampleFormat { F32, S16 };

// What an opened device actually plays.
struct DeviceConfig {
  unsigned channels = 2;
  unsigned sample_rate = 48000;
  SampleFormat format = SampleFormat::F32;
  std::size_t period_frames = 256;
  std::size_t buffer_frames = 1024;

  std::size_t bytes_per_frame() const {
    return channels * (format == SampleFormat::F32 ? sizeof(float) : sizeof(short));
  }
};

// What we ask a device for; it may answer with something near.
struct StreamRequest {
  unsigned channels = 2;
  unsigned sample_rate = 48000;
  std::size_t period_frames = 256;
  unsigned periods = 4;
};

// The outcome of one write: frames taken, or an error (negative errno as ALSA
// reports it, with a static text). frames == 0 and error == 0 means the device
// had no room within the wait time.
struct WriteOutcome {
  std::size_t frames = 0;
  int error = 0;
  const char* error_text = nullptr;
  bool underrun = false;  // the device had run dry and was restarted
};

// An opened playback device. Only its stream's audio thread writes to it;
// write() never allocates.
class PlaybackDevice {
 public:
  virtual ~PlaybackDevice() = default;
  virtual const DeviceConfig& config() const = 0;
  // Writes up to `frames` frames of data in the device's format and layout,
  // waiting at most about `wait_ms` for room. A recoverable condition (an
  // underrun) is recovered inside and reported as a short write.
  virtual WriteOutcome write(const void* data, std::size_t frames, int wait_ms) = 0;
};

class DeviceBackend {
 public:
  virtual ~DeviceBackend() = default;
  // Name of the system's default output device, absent when there is none.
  virtual std::optional<std::string> default_output_name() = 0;
  // Output devices other than the default, in the order the system lists
  // them, without plugin definitions that are no outputs of their own.
  virtual Result<std::vector<std::string>> list_output_devices() = 0;
  // Opens a device for playback with the configuration nearest to `request`.
  virtual Result<std::unique_ptr<PlaybackDevice>> open_output(const std::string& name,
                                                              const StreamRequest& request) = 0;
};

// Underruns of every playback device this process opened (each one a
// device that ran dry and was restarted), counted as the devices recover.
// Any thread may read it; reading never waits.
std::uint64_t playback_underruns();
// Counts one more; called by device implementations.
void count_playback_underrun();

// The ALSA backend (one shared instance).
std::shared_ptr<DeviceBackend> alsa_backend();

// Decides whether an entry of ALSA's device hint list is a playback device we
// may try: `ioid` is the hint's IOID field (absent for devices that do both).
// Input-only entries, the discarding "null" device and the default device
// (tried before the list) are left out.
bool is_listable_output_hint(const std::string& name, const std::optional<std::string>& ioid,
                             const std::string& default_name);

}  // namespace velmora::audio
