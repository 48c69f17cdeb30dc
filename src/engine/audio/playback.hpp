#pragma once
// The playback layer: sources that produce interleaved samples, sinks (one
// queue of sources per playing thing, with volume, speed, pause and stop), the
// mixer that sums every sink, and the output stream that plays a mixer on an
// opened device from its own audio thread.
//
// Real-time rules. The audio thread (OutputStream's, or whoever calls
// Mixer::render) never takes a lock, never allocates and never frees: sinks
// and sources reach it through lock-free lists, control values through
// atomics, and whatever it is done with goes to the mixer's reclaimer thread,
// which frees it. Work happens in blocks: a source is pulled for many frames
// at a time, never one virtual call per frame.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"
#include "engine/audio/audio_device.hpp"

namespace velmora::audio {

// Something a sink plays: interleaved frames of channels() samples at
// sample_rate() frames per second. Both may change between two render calls
// (a stream that meets a new format), never within one.
//
// render() runs on the audio thread: it must not block, allocate or do I/O.
class Source {
 public:
  virtual ~Source() = default;
  virtual unsigned channels() const = 0;
  virtual unsigned sample_rate() const = 0;
  // Writes up to `frames` frames (frames * channels() floats) to `out` and
  // returns how many it wrote. Fewer than asked means the source has ended,
  // unless finished() says otherwise: a source fed from elsewhere (a network
  // stream, an input ring) that has nothing yet returns short and answers
  // false, and is asked again in the next block.
  virtual std::size_t render(float* out, std::size_t frames) = 0;
  virtual bool finished() const { return true; }
  // True when render() never writes a NaN or an infinity: the source zeroes
  // them itself, in the last pass it makes over each block anyway, and the
  // mixer does not look at its samples again (nor at those read() hands out).
  virtual bool finite_samples() const { return false; }
  // render() for a source whose frames may already lie in memory as they
  // would be written (a clip played unchanged): it either writes them to
  // `out` and sets `from` to `out`, or writes nothing and sets `from` to
  // where they lie, valid until the next call. Same count, same advance.
  virtual std::size_t read(float* out, std::size_t frames, const float*& from) {
    from = out;
    return render(out, frames);
  }
};

// One sample at a time over a source's block pulls, for the few callers that
// consume samples singly (taps, rapid shots). Not for the audio thread's
// mixer. The buffer is allocated once, at construction.
class SampleReader {
 public:
  explicit SampleReader(Source& source, std::size_t block_frames = 256);
  // The next interleaved sample, absent once the source has ended (or has
  // nothing at the moment, for a source that is not finished).
  std::optional<float> next();
  // Channel count and rate of the block being read (of the source before the
  // first read).
  unsigned channels() const { return channels_; }
  unsigned sample_rate() const { return rate_; }

 private:
  Source& source_;
  std::vector<float> block_;
  std::size_t block_frames_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  unsigned channels_;
  unsigned rate_;
};

namespace detail {
// The mixers' rate interpolator runs an AVX2 kernel where the processor has
// it, else an SSE2 one; both give the same bits. Tests switch between them
// (while nothing renders) to check each.
bool avx2_interpolator_available();
void use_avx2_interpolator(bool on);

struct SinkState;
struct SinkNode;
struct Retired;
struct StreamStatus;
}  // namespace detail

// One playback queue on a mixer. Sources appended to it play back to back.
// Every control is an atomic: any thread may call any member at any time and
// nothing here waits for the audio thread. Dropping the last reference stops
// the sink and hands everything it holds to the reclaimer.
class Sink {
 public:
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Queues a source. On a stopped sink this first discards what was queued
  // and clears the stop, so the new source plays at once.
  void append(std::unique_ptr<Source> source);
  // Sources still queued or playing; 0 means drained (or stopped).
  std::size_t len() const;
  bool empty() const { return len() == 0; }

  // Scales every sample; a non-finite volume plays silence.
  void set_volume(float volume);
  float volume() const;
  // Multiplies the rate the source reports (1 = as recorded). 0, a negative
  // or a non-finite speed gives silence without advancing the source.
  void set_speed(float speed);
  float speed() const;
  // A paused sink outputs silence and does not pull its source.
  void set_paused(bool paused);
  void pause() { set_paused(true); }
  void play() { set_paused(false); }
  bool is_paused() const;
  // Ends the current and every queued source; raises the stop flag, which the
  // next append() clears.
  void stop();
  bool is_stopped() const;

 private:
  friend class Mixer;
  explicit Sink(std::shared_ptr<detail::SinkState> state);
  std::shared_ptr<detail::SinkState> state_;
};

// Where the mixer stands: frames rendered before the block now being (or
// last) rendered, and the monotonic instant that block began, published by
// the rendering thread under a sequence counter so that any thread reads a
// consistent pair without a lock. Sources read frames() from inside render()
// to learn the output frame their block starts at.
class RenderClock {
 public:
  struct Reading {
    std::uint64_t frames = 0;
    std::int64_t at_ns = 0;  // steady clock, nanoseconds since its epoch
  };
  // Rendering thread only.
  void begin_block(std::uint64_t frames, std::int64_t at_ns);
  // The start frame of the block being rendered (on the rendering thread),
  // else of the last one.
  std::uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
  // None before the first block (or while a writer keeps overtaking).
  std::optional<Reading> read() const;

 private:
  std::atomic<std::uint64_t> seq_{0};
  std::atomic<std::uint64_t> frames_{0};
  std::atomic<std::int64_t> at_ns_{0};
};

// Sums every sink into stereo frames at the output rate, with per-sink rate
// conversion (source rate x speed to the output rate, a linear interpolator
// that follows a speed changing every block) and channel mapping (one
// channel feeds both sides; of more than two, the first two are played).
// A non-finite sample is made 0 before it is summed (by the source itself
// where it says so, else as the mixer pulls it), so one sink's NaN or
// infinity leaves every other sink heard.
class Mixer {
 public:
  explicit Mixer(unsigned sample_rate);
  ~Mixer();
  Mixer(const Mixer&) = delete;
  Mixer& operator=(const Mixer&) = delete;

  std::shared_ptr<Sink> add_sink();

  // Renders `frames` stereo frames into `out` (2 * frames floats, overwritten
  // with the sum of all sinks). This is the audio thread's entry point and,
  // with no stream attached, the offline one; only one thread renders at a
  // time (a concurrent call outputs silence).
  void render(float* out, std::size_t frames);

  unsigned sample_rate() const { return rate_.load(std::memory_order_relaxed); }
  void set_sample_rate(unsigned rate);

  // Sinks the audio thread currently mixes (as of the last render).
  std::size_t active_sinks() const { return active_count_.load(std::memory_order_relaxed); }
  // The count of frames rendered so far, with the instant of each block.
  const std::shared_ptr<RenderClock>& render_clock() const { return clock_; }
  // Frees what the audio thread has finished with now (the reclaimer thread
  // does this on its own every few milliseconds).
  void reclaim();

  // The stream that plays this mixer; renders from other streams give
  // silence, so a stream being replaced never renders at the same time as
  // its successor.
  void set_active_stream(const void* stream) { active_stream_.store(stream, std::memory_order_release); }
  bool render_for(const void* stream, float* out, std::size_t frames);

  // Largest rate ratio (source rate x speed / output rate) followed; above it
  // a source plays at this ratio, so no speed can make one block's work
  // unbounded.
  static constexpr double kMaxRatio = 64.0;
  // Below this ratio a source does not advance (silence).
  static constexpr double kMinRatio = 1e-6;
  // Sources with more channels than this are treated as ended.
  static constexpr unsigned kMaxChannels = 64;

 private:
  void render_locked(float* out, std::size_t frames);
  void mix_sink(detail::SinkState& s, float* out, std::size_t frames);
  void retire(detail::Retired* r);
  void finish_current(detail::SinkState& s);
  void discard_stale(detail::SinkState& s, std::uint32_t seq);
  std::size_t pull(Source& src, unsigned channels, float* dst, std::size_t frames, const float*& from);
  std::size_t resample(detail::SinkState& s, Source& src, unsigned channels, std::uint64_t step, float volume,
                       float* out, std::size_t frames, bool& ended, bool& starved);
  void reclaimer_loop();

  std::atomic<unsigned> rate_;
  std::atomic<detail::SinkNode*> incoming_sinks_{nullptr};
  std::atomic<detail::Retired*> retired_{nullptr};
  std::atomic<const void*> active_stream_{nullptr};
  std::atomic_flag rendering_ = ATOMIC_FLAG_INIT;
  std::atomic<std::size_t> active_count_{0};
  std::atomic<bool> stopping_{false};

  std::shared_ptr<RenderClock> clock_ = std::make_shared<RenderClock>();

  // Audio thread only.
  std::uint64_t rendered_ = 0;
  detail::SinkNode* sinks_ = nullptr;
  std::vector<float> input_;  // stereo frames handed to the interpolator
  std::vector<float> raw_;    // a source's own layout, before channel mapping

  std::thread reclaimer_;
};

// Converts mixed stereo frames to the device's format and channel layout: a
// non-finite sample becomes 0, everything is clamped to [-1, 1]; a mono device
// gets the mean of both sides, further device channels get silence.
void convert_for_device(const float* stereo, std::size_t frames, const DeviceConfig& config, void* out);

class OutputHandle;

// An opened device played from one audio thread, which renders the mixer
// (while this stream is the mixer's active one) and writes the result. The
// thread starts at construction and plays silence until activate(). A device
// failure (ALSA's -EIO when the sound server goes away) ends the thread and
// marks the stream closed; the mixer and its sinks stay as they are.
class OutputStream {
 public:
  static std::unique_ptr<OutputStream> start(std::unique_ptr<PlaybackDevice> device, std::shared_ptr<Mixer> mixer,
                                             std::string device_name);
  ~OutputStream();
  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;

  // Makes this stream the one that plays its mixer, at its device's rate.
  void activate();
  // Stops the thread and closes the device (waits for the thread; never call
  // it on the audio thread). Idempotent.
  void close();
  // Closed, or its device failed.
  bool closed() const;
  // The device's error text when it failed while playing, else empty.
  std::string failure() const;

  const DeviceConfig& config() const { return config_; }
  const std::string& device_name() const { return device_name_; }
  const std::shared_ptr<Mixer>& mixer() const { return mixer_; }
  OutputHandle handle() const;
  // Frames the device has taken so far.
  std::uint64_t frames_written() const { return frames_written_.load(std::memory_order_relaxed); }

 private:
  OutputStream(std::unique_ptr<PlaybackDevice> device, std::shared_ptr<Mixer> mixer, std::string device_name);
  void run();

  std::unique_ptr<PlaybackDevice> device_;
  std::shared_ptr<Mixer> mixer_;
  std::string device_name_;
  DeviceConfig config_;
  std::shared_ptr<detail::StreamStatus> status_;
  std::atomic<bool> running_{true};
  std::atomic<std::uint64_t> frames_written_{0};
  std::vector<float> mix_;
  std::vector<unsigned char> bytes_;
  std::thread thread_;
  bool joined_ = false;
};

// A light reference to a stream's mixer through which sinks are made. Making
// a sink fails once that stream is closed (or for a handle of no stream).
class OutputHandle {
 public:
  OutputHandle() = default;
  OutputHandle(std::shared_ptr<Mixer> mixer, std::shared_ptr<const detail::StreamStatus> status)
      : mixer_(std::move(mixer)), status_(std::move(status)) {}

  Result<std::shared_ptr<Sink>> create_sink() const;
  bool stream_closed() const;
  const std::shared_ptr<Mixer>& mixer() const { return mixer_; }

 private:
  std::shared_ptr<Mixer> mixer_;
  std::shared_ptr<const detail::StreamStatus> status_;
};

}  // namespace velmora::audio
