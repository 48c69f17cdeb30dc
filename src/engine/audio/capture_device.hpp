#pragma once
// The capture side of the device layer: capture devices, their default
// capture configuration and capture streams over ALSA. A capture stream reads
// its device on a thread of its own, in periods of an explicit size, and
// hands every period to a data callback as interleaved samples in the
// device's sample format. Overruns and device errors go to the error
// callback; an overrun is also counted (capture_overruns).
//
// CaptureBackend is an interface so that tests can put a device in memory in
// place of ALSA.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora::audio {

// Sample formats a capture device can report. Only I16, U16 and F32 are
// read by the engine's recordings; the others exist so a device that offers
// nothing else can say so.
enum class CaptureSampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... "F64".
const char* capture_format_name(CaptureSampleFormat f);
// Bytes of one sample of the format.
std::size_t capture_sample_bytes(CaptureSampleFormat f);

struct CaptureConfig {
  unsigned channels = 2;
  unsigned sample_rate = 48000;
  CaptureSampleFormat format = CaptureSampleFormat::F32;
};

struct CaptureStreamConfig {
  unsigned channels = 2;
  unsigned sample_rate = 48000;
  // Frames per period handed to the data callback; absent: the default
  // period (kDefaultCapturePeriod). The device buffer holds four periods.
  std::optional<std::uint32_t> buffer_frames;
};

inline constexpr std::uint32_t kDefaultCapturePeriod = 1024;
inline constexpr unsigned kCapturePeriods = 4;

// Called on the stream's thread with `count` interleaved samples (whole
// frames) in the stream's sample format. Must not block.
using CaptureDataFn = std::function<void(const void* samples, std::size_t count)>;
// Called on the stream's thread with the device layer's error text.
using CaptureErrorFn = std::function<void(const std::string& error)>;

// A built capture stream. Dropping it ends capture and joins its thread
// before the destructor returns, so no callback runs afterwards.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  virtual Result<void> start() = 0;
};

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Every device that reports at least one usable capture configuration,
  // in the order the system lists them (the default device among them).
  virtual Result<std::vector<std::string>> list_input_devices() = 0;
  // The configuration a recording of the device uses unless told
  // otherwise: 2 channels at 48 kHz where the device takes them, float
  // samples, else signed 16-bit, else what the device offers.
  virtual Result<CaptureConfig> default_input_config(const std::string& device) = 0;
  virtual Result<std::unique_ptr<CaptureStream>> build_input_stream(const std::string& device,
                                                                    const CaptureStreamConfig& config,
                                                                    CaptureSampleFormat format, CaptureDataFn data,
                                                                    CaptureErrorFn error) = 0;
};

// Overruns of every capture stream this process opened (the device filled
// its buffer before it was read and was restarted).
std::uint64_t capture_overruns();

// The ALSA backend (one shared instance).
std::shared_ptr<CaptureBackend> alsa_capture_backend();

// Decides whether an entry of ALSA's device hint list may be a capture
// device: `ioid` is the hint's IOID field (absent for devices that do both).
// Output-only entries and the discarding "null" device are left out; plugin
// definitions that need arguments are left out later, when they fail to
// open for capture.
bool is_listable_input_hint(const std::string& name, const std::optional<std::string>& ioid);

}  // namespace velmora::audio
