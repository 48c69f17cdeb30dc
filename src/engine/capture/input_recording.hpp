#pragma once
// Recording a capture device into a WAV file. The capture stream's callback
// (on the device layer's thread) converts every sample to float, meters,
// counts and checks the limit, and hands the samples through a lock-free
// queue of about two seconds to the recording's own thread, which writes the
// file; it also feeds the live monitor's ring. A queue that is full is a
// write error, never a silent gap. The recording thread keeps the first
// error of the recording (and prints it on standard error) for input_stop.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cells.hpp"
#include "base/wav_writer.hpp"
#include "engine/audio/capture_device.hpp"
#include "engine/capture/input_ring.hpp"

namespace velmora {

enum class InputFormat { I16, I24, F32 };

// "16", "i16", "16bit" / "24", "i24", "24bit" / "f32", "float" (already
// lower-cased); anything else is none.
std::optional<InputFormat> input_format_from_text(std::string_view lowered);
// "i16", "i24", "f32".
const char* input_format_name(InputFormat f);
// The file's layout: 16-bit plain for one or two channels, the others
// extensible.
WavSpec input_wav_spec(InputFormat f, std::uint16_t channels, std::uint32_t sample_rate);

// Device samples as float: signed 16-bit v / 32767, unsigned 16-bit
// (v - 32768) / 32768.
inline float input_sample_from_i16(std::int16_t v) { return static_cast<float>(v) / 32767.0f; }
inline float input_sample_from_u16(std::uint16_t v) {
  return static_cast<float>(static_cast<int>(v) - 32768) * (1.0f / 32768.0f);
}
// File samples: rounded (halves away from zero) and clamped; the 24-bit
// range is symmetric (-8388607..8388607). Not-a-number gives 0.
std::int16_t input_i16_sample(float x);
std::int32_t input_i24_sample(float x);

// The sample limit of a maximum length of `seconds`: channels x F with
// F = rate x seconds in 32-bit float, truncated (not-a-number 0, saturating);
// none for an absent, zero or negative length.
std::optional<std::uint64_t> recording_limit(std::optional<float> seconds, std::uint32_t sample_rate,
                                             std::uint16_t channels);

// A single-producer single-consumer queue of float samples.
class SampleQueue {
 public:
  explicit SampleQueue(std::size_t min_capacity);
  std::size_t capacity() const { return mask_ + 1; }
  // Producer: room for this many more samples.
  std::size_t free_space() const {
    return capacity() - static_cast<std::size_t>(written_ - read_.load(std::memory_order_acquire));
  }
  // Producer: the k-th sample after those already committed (k below the
  // free space), then commit(n) publishes the first n of them.
  void put(std::size_t k, float x) { data_[static_cast<std::size_t>(written_ + k) & mask_] = x; }
  void commit(std::size_t n) {
    written_ += n;
    write_.store(written_, std::memory_order_release);
  }
  // Consumer: up to `max` of the oldest samples.
  std::size_t pop(float* out, std::size_t max);

 private:
  std::size_t mask_;
  std::vector<float> data_;
  std::atomic<std::uint64_t> write_{0};
  std::atomic<std::uint64_t> read_{0};
  std::uint64_t written_ = 0;  // producer only
};

// Samples the queue holds: two seconds of the recording, at least 64 Ki.
std::size_t recording_queue_samples(std::uint32_t sample_rate, std::uint16_t channels);

// The first error of one recording; later ones are dropped.
class RecordingOutcome {
 public:
  void keep(std::string error);
  std::optional<std::string> error() const;

 private:
  mutable std::mutex mu_;
  std::optional<std::string> first_;
};

// What the capture callback and the recording thread share.
struct CaptureShared {
  CaptureShared(std::size_t queue_samples) : queue(queue_samples) {}

  std::optional<std::uint64_t> limit;  // interleaved samples
  // Samples the file's 32-bit sizes leave room for (whole frames).
  std::uint64_t wav_limit = UINT64_MAX;
  Atomic<bool> stop = make_atomic<bool>(false);
  Atomic<std::uint64_t> samples_written = make_atomic<std::uint64_t>(0);
  Atomic<float> peak = make_atomic<float>(0.0f);
  std::size_t channels = 2;
  audio::CaptureSampleFormat device_format = audio::CaptureSampleFormat::F32;
  std::shared_ptr<InputRing> ring;
  float monitor_gain = 0.0f;
  SampleQueue queue;
  std::atomic<bool> queue_full{false};
  std::atomic<bool> reached_wav_limit{false};
};

// The capture callback: one device buffer of `count` samples. Formats other
// than I16, U16 and F32 are never given (the stream is not built for them).
void input_data_callback(CaptureShared& c, const void* samples, std::size_t count);

// Everything the recording thread needs.
struct RecordingJob {
  std::string name;
  std::string path;
  std::string device;
  std::optional<std::uint32_t> buffer_frames;
  std::uint32_t sample_rate = 48000;
  std::uint16_t channels = 2;
  InputFormat format = InputFormat::I16;
  std::shared_ptr<CaptureShared> shared;
  std::shared_ptr<RecordingOutcome> outcome;
  std::shared_ptr<audio::CaptureBackend> backend;
  // The file, opened by the request; null: the thread creates it.
  std::shared_ptr<WavWriter> writer;
};

// The recording thread's body: creates the file (unless the job brings it),
// builds and starts the
// capture stream, writes what the queue brings until the stop flag is
// raised, closes the stream (joining its thread), writes the rest and
// finalises the file.
void input_recording_thread(RecordingJob job);

}  // namespace velmora
