/*
 * Runs one recording on two threads that meet in CaptureShared. The device's callback fills the
 * queue and counts samples; the recording thread polls the queue, converts to the file's format
 * and refreshes the header as it goes. Both sides end a recording through the same stop flag: the
 * callback at a limit or when the queue is full, the thread when the stream cannot start or the
 * file fails. The order at the end matters: the stream is closed first, then the queue is drained
 * a last time, then the file is finalised, otherwise samples already captured would be missing
 * from it.
 */
#include "engine/capture/input_recording.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

namespace velmora {

std::optional<InputFormat> input_format_from_text(std::string_view t) {
  if (t == "16" || t == "i16" || t == "16bit") return InputFormat::I16;
  if (t == "24" || t == "i24" || t == "24bit") return InputFormat::I24;
  if (t == "f32" || t == "float") return InputFormat::F32;
  return std::nullopt;
}

const char* input_format_name(InputFormat f) {
  switch (f) {
    case InputFormat::I16: return "i16";
    case InputFormat::I24: return "i24";
    case InputFormat::F32: return "f32";
  }
  return "i16";
}

WavSpec input_wav_spec(InputFormat f, std::uint16_t channels, std::uint32_t sample_rate) {
  WavSpec s;
  s.channels = channels;
  s.sample_rate = sample_rate;
  // Relies on the order of the enum: I16 is 0 and gives 16 bits, I24 is 1 and gives 24, F32 is 2
  // and gives 32. A format added or moved there changes the widths.
  s.bits = static_cast<std::uint16_t>(16 + 8 * static_cast<int>(f));
  s.kind = f == InputFormat::F32 ? WavSampleKind::Float : WavSampleKind::Int;
  s.header = WavHeader::Auto;
  return s;
}

std::int16_t input_i16_sample(float x) {
  // Not-a-number would pass through the clamp unchanged, and converting it to an integer is
  // undefined.
  if (std::isnan(x)) return 0;
  const float v = std::round(x * 32767.0f);
  // Clamped while still a float, because converting an out-of-range float is undefined. 0.5
  // becomes 16383.5 and rounds to 16384; -1.0 becomes -32767, and only input beyond full scale
  // reaches -32768.
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

std::int32_t input_i24_sample(float x) {
  if (std::isnan(x)) return 0;
  // 8388607 is 2^23 - 1, which a 32-bit float holds exactly, so neither the scale nor the clamp
  // bounds are rounded.
  const float v = std::round(x * 8388607.0f);
  return static_cast<std::int32_t>(std::clamp(v, -8388607.0f, 8388607.0f));
}

std::optional<std::uint64_t> recording_limit(std::optional<float> seconds, std::uint32_t sample_rate,
                                             std::uint16_t channels) {
  // Written as a negated comparison so that not-a-number also counts as no limit.
  if (!seconds || !(*seconds > 0.0f)) return std::nullopt;
  const float f = static_cast<float>(sample_rate) * *seconds;
  std::uint64_t frames = 0;
  // A positive length can still give not-a-number here: a rate of 0 times an infinite length.
  if (std::isnan(f)) {
    frames = 0;
  } else if (f >= 18446744073709551616.0f) {
    // From 2^64 upwards the conversion to an integer would be undefined.
    frames = std::numeric_limits<std::uint64_t>::max();
  } else {
    frames = static_cast<std::uint64_t>(f);
  }
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // Tested by division, since the product itself could wrap round to a small limit. In the
  // ordinary case 1.5 s at 48000 Hz is 72000 frames, or 144000 samples in stereo.
  if (channels != 0 && frames > max / channels) return max;
  return frames * channels;
}

SampleQueue::SampleQueue(std::size_t min_capacity) {
  // A power of two lets a mask pick the slot while the read and write counters simply keep
  // growing. A request for 192000 samples gets 262144 slots.
  const std::size_t n = std::bit_ceil(std::max<std::size_t>(min_capacity, 2));
  mask_ = n - 1;
  data_.assign(n, 0.0f);
}

std::size_t SampleQueue::pop(float* out, std::size_t max) {
  const std::uint64_t r = read_.load(std::memory_order_relaxed);
  // Pairs with the release in commit(): the samples counted by w are visible once w is read. The
  // consumer alone writes read_, so that load can be relaxed.
  const std::uint64_t w = write_.load(std::memory_order_acquire);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - r, max));
  for (std::size_t i = 0; i < n;) {
    const std::size_t at = static_cast<std::size_t>(r + i) & mask_;
    // A run ends at the end of the storage, so a pop takes at most two copies. With 8 slots, r at
    // 6 and n of 5, it copies 2 samples from slot 6, then 3 from slot 0.
    const std::size_t run = std::min(n - i, mask_ + 1 - at);
    std::memcpy(out + i, data_.data() + at, run * sizeof(float));
    i += run;
  }
  // Stored only after the copying, because the producer may overwrite these slots as soon as it
  // sees the new value.
  read_.store(r + n, std::memory_order_release);
  return n;
}

std::size_t recording_queue_samples(std::uint32_t sample_rate, std::uint16_t channels) {
  return std::max<std::size_t>(2 * static_cast<std::size_t>(sample_rate) * std::max<std::uint16_t>(channels, 1), 65536);
}

void RecordingOutcome::keep(std::string error) {
  std::lock_guard lk(mu_);
  if (!first_) first_ = std::move(error);
}

std::optional<std::string> RecordingOutcome::error() const {
  std::lock_guard lk(mu_);
  return first_;
}

namespace {

template <class T>
float sample_as_float(T v) {
  if constexpr (std::is_same_v<T, std::int16_t>) {
    return input_sample_from_i16(v);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return input_sample_from_u16(v);
  } else {
    return v;
  }
}

template <class T>
void capture_buffer(CaptureShared& c, const T* in, std::size_t count) {
  // put() checks nothing, so there must be room for the whole buffer before the first sample goes
  // in; a buffer is never refused halfway.
  if (c.queue.free_space() < count) {
    // The writer fell two seconds behind: an error, never a silent gap.
    c.queue_full.store(true, std::memory_order_relaxed);
    c.stop->store(true);
    return;
  }
  const std::size_t ch = c.channels == 0 ? 1 : c.channels;
  // The recording's own limit, or the one the file's 32-bit sizes set.
  const std::uint64_t own = c.limit.value_or(UINT64_MAX);
  const std::uint64_t limit = std::min(own, c.wav_limit);
  // UINT64_MAX stands for "no limit" in wav_limit, and without either limit the count is never
  // compared.
  const bool stops = c.limit.has_value() || c.wav_limit != UINT64_MAX;
  InputRing* ring = c.ring.get();
  float peak = 0.0f;
  std::size_t put = 0;
  // Goes frame by frame so that a limit cuts the recording between frames, never between two
  // channels.
  for (std::size_t start = 0; start < count; start += ch) {
    const std::size_t end = std::min(count, start + ch);
    for (std::size_t i = start; i < end; ++i) {
      const float x = sample_as_float(in[i]);
      const float a = std::fabs(x);
      if (a > peak) peak = a;
      c.queue.put(put++, x);
      if (ring) ring->push(x * c.monitor_gain);
    }
    // fetch_add returns the count before the addition, hence the second + ch. With a limit of
    // 144000 the frame that brings the total to 144000 is still kept, and the rest of the buffer
    // is dropped.
    const std::uint64_t total = c.samples_written->fetch_add(ch) + ch;
    if (stops && total >= limit) {
      // Set only when the file's size is what ended the recording; a requested limit that is equal
      // or smaller counts as an ordinary end.
      if (own > c.wav_limit) c.reached_wav_limit.store(true, std::memory_order_relaxed);
      c.stop->store(true);
      break;
    }
  }
  // One commit publishes everything put above. The stop flag may be up already, but the thread
  // drains once more after closing the stream, so these samples still reach the file.
  c.queue.commit(put);
  // This is the peak of the latest buffer, not of the whole recording; a buffer of pure zeros
  // leaves the previous value standing.
  if (peak > 0.0f) c.peak->store(peak);
}

// How often a recording's header is brought up to date while it runs.
constexpr auto kHeaderInterval = std::chrono::milliseconds(500);

void print_line(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// Writes what the queue holds; false once the file refused a sample.
class QueueDrain {
 public:
  QueueDrain(RecordingJob& job, WavWriter& writer) : job_(job), writer_(writer), chunk_(16384) {}

  void run() {
    for (;;) {
      // Popping goes on even after a failure, so the queue empties and the loop can end.
      const std::size_t n = job_.shared->queue.pop(chunk_.data(), chunk_.size());
      if (n == 0) break;
      if (failed_) continue;  // drained and dropped after a write error
      if (auto r = write(chunk_.data(), n); !r) {
        failed_ = true;
        fail("input '" + job_.name + "' write failed on '" + job_.path + "': " + r.error());
      }
    }
    // Checked after the loop, so what was queued before the overrun is written first. Setting
    // failed_ makes sure one failure is reported once.
    if (!failed_ && job_.shared->queue_full.load(std::memory_order_relaxed)) {
      failed_ = true;
      fail("input '" + job_.name + "' write failed on '" + job_.path +
           "': the file writer fell more than two seconds behind the capture");
    }
  }

  // Puts the sizes of what is written into the header, so a kill leaves a
  // file that plays up to here.
  void checkpoint() {
    if (failed_) return;
    if (auto r = writer_.checkpoint(); !r) {
      failed_ = true;
      fail("input '" + job_.name + "' write failed on '" + job_.path + "': " + r.error());
    }
  }

 private:
  Result<void> write(const float* s, std::size_t n) {
    switch (job_.format) {
      case InputFormat::I16:
        for (std::size_t i = 0; i < n; ++i)
          if (auto r = writer_.write_i16(input_i16_sample(s[i])); !r) return r;
        return {};
      case InputFormat::I24:
        for (std::size_t i = 0; i < n; ++i)
          if (auto r = writer_.write_i24(input_i24_sample(s[i])); !r) return r;
        return {};
      case InputFormat::F32: return writer_.write_floats(s, n);
    }
    return {};
  }
  void fail(const std::string& line) {
    job_.outcome->keep(line);
    print_line(line);
    // Ends the recording thread's loop and makes later callbacks return at once.
    job_.shared->stop->store(true);
  }

  RecordingJob& job_;
  WavWriter& writer_;
  std::vector<float> chunk_;
  bool failed_ = false;
};

}  // namespace

void input_data_callback(CaptureShared& c, const void* samples, std::size_t count) {
  // Once the flag is up nothing more is queued or counted, even if the device still delivers
  // buffers until the stream closes.
  if (c.stop->load()) return;
  switch (c.device_format) {
    case audio::CaptureSampleFormat::I16: capture_buffer(c, static_cast<const std::int16_t*>(samples), count); break;
    case audio::CaptureSampleFormat::U16: capture_buffer(c, static_cast<const std::uint16_t*>(samples), count); break;
    case audio::CaptureSampleFormat::F32: capture_buffer(c, static_cast<const float*>(samples), count); break;
    default: break;
  }
}

void input_recording_thread(RecordingJob job) {
  auto report = [&](const std::string& line) {
    job.outcome->keep(line);
    print_line(line);
  };
  if (!job.writer) {
    auto created = WavWriter::create(job.path, input_wav_spec(job.format, job.channels, job.sample_rate));
    if (!created) {
      report("input '" + job.name + "' failed to create '" + job.path + "': " + created.error());
      return;
    }
    job.writer = std::make_shared<WavWriter>(std::move(created.value()));
  }
  WavWriter& writer = *job.writer;
  // Also used on the failure paths below, because the file is already open by then and must be
  // completed even when nothing was captured.
  auto finalise = [&] {
    if (auto r = writer.finalize(); !r)
      report("input '" + job.name + "' failed to finalise '" + job.path + "': " + r.error());
  };

  const auto fmt = job.shared->device_format;
  // Checked before the stream is built, since the callback would drop buffers of another format
  // without a word.
  if (fmt != audio::CaptureSampleFormat::I16 && fmt != audio::CaptureSampleFormat::U16 &&
      fmt != audio::CaptureSampleFormat::F32) {
    report("input '" + job.name + "' stream build failed: unsupported input sample format " +
           audio::capture_format_name(fmt));
    finalise();
    return;
  }
  audio::CaptureStreamConfig config{job.channels, job.sample_rate, job.buffer_frames};
  std::shared_ptr<CaptureShared> shared = job.shared;
  // The callback holds its own reference to the shared state, so that state lives as long as the
  // stream can call it.
  auto built = job.backend->build_input_stream(
      job.device, config, fmt, [shared](const void* s, std::size_t n) { input_data_callback(*shared, s, n); },
      [](const std::string& e) { std::fprintf(stderr, "input stream error: %s\n", e.c_str()); });
  if (!built) {
    report("input '" + job.name + "' stream build failed: " + built.error());
    finalise();
    return;
  }
  std::unique_ptr<audio::CaptureStream> stream = std::move(built.value());
  QueueDrain drain(job, writer);
  // A failed start does not return: the raised flag skips the loop, and the file is completed on
  // the common path below.
  if (auto r = stream->start(); !r) {
    report("input '" + job.name + "' stream start failed: " + r.error());
    job.shared->stop->store(true);
  }
  auto header_written = std::chrono::steady_clock::now();
  while (!job.shared->stop->load()) {
    // At 48000 Hz stereo one pause lets about 2400 samples gather, against a queue of at least
    // 192000, so only a long stall of the writer can fill it.
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    drain.run();
    const auto now = std::chrono::steady_clock::now();
    if (now - header_written >= kHeaderInterval) {
      drain.checkpoint();
      header_written = now;
    }
  }
  // Capture ends (and its thread is joined) before the file is completed.
  stream.reset();
  // Nothing can add samples now, so this takes everything committed since the last poll and
  // reports an overrun raised in the meantime.
  drain.run();
  // Only printed, not kept as an error, so input_stop still answers OK.
  if (job.shared->reached_wav_limit.load(std::memory_order_relaxed))
    print_line("input '" + job.name + "' reached the 4 GiB WAV limit");
  finalise();
}

}  // namespace velmora
