/*
 * Finds ALSA devices that can record, probes what each would deliver, and runs a reader thread per
 * started stream that passes interleaved samples to a callback. One preference table drives both
 * the probing and the translation of a requested sample format into ALSA's. Building a stream
 * opens the device and sizes a one-period buffer; the thread begins only with start(), and from
 * then on both callbacks run on it. Overruns from all streams add to a single process-wide
 * counter. Probing and closing hold the shared ALSA configuration lock, while the reading loop
 * does not take it.
 */
#include "engine/audio/capture_device.hpp"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <alsa/asoundlib.h>

#include "engine/audio/alsa_pcm.hpp"
#include "engine/audio/audio_device.hpp"
#include "engine/audio/realtime.hpp"

namespace velmora::audio {

const char* capture_format_name(CaptureSampleFormat f) {
  switch (f) {
    case CaptureSampleFormat::I8: return "I8";
    case CaptureSampleFormat::I16: return "I16";
    case CaptureSampleFormat::I32: return "I32";
    case CaptureSampleFormat::I64: return "I64";
    case CaptureSampleFormat::U8: return "U8";
    case CaptureSampleFormat::U16: return "U16";
    case CaptureSampleFormat::U32: return "U32";
    case CaptureSampleFormat::U64: return "U64";
    case CaptureSampleFormat::F32: return "F32";
    case CaptureSampleFormat::F64: return "F64";
  }
  // Reached only by a value outside the enumerators, since the switch covers each of them.
  return "?";
}

std::size_t capture_sample_bytes(CaptureSampleFormat f) {
  switch (f) {
    case CaptureSampleFormat::I8:
    case CaptureSampleFormat::U8: return 1;
    case CaptureSampleFormat::I16:
    case CaptureSampleFormat::U16: return 2;
    case CaptureSampleFormat::I32:
    case CaptureSampleFormat::U32:
    case CaptureSampleFormat::F32: return 4;
    case CaptureSampleFormat::I64:
    case CaptureSampleFormat::U64:
    case CaptureSampleFormat::F64: return 8;
  }
  return 4;
}

// An absent ioid passes, because such a device does both directions. The null test matches the
// bare name or a "null:" prefix, so a name that merely begins with those letters, such as
// "nullsink", is still listed.
bool is_listable_input_hint(const std::string& name, const std::optional<std::string>& ioid) {
  if (name.empty()) return false;
  if (ioid && *ioid != "Input") return false;  // playback only
  if (name == "null" || name.rfind("null:", 0) == 0) return false;
  return true;
}

namespace {

std::atomic<std::uint64_t> g_overruns{0};

// The ALSA formats in the order a recording prefers them.
struct FormatChoice {
  snd_pcm_format_t alsa;
  CaptureSampleFormat ours;
};
// Order matters: probing stops at the first entry the device accepts, so float wins over 16-bit
// where both work. I64 and U64 have no entry, which is why alsa_format_of returns nothing for them
// and building such a stream fails.
constexpr FormatChoice kFormatPreference[] = {
    {SND_PCM_FORMAT_FLOAT_LE, CaptureSampleFormat::F32},   {SND_PCM_FORMAT_S16_LE, CaptureSampleFormat::I16},
    {SND_PCM_FORMAT_U16_LE, CaptureSampleFormat::U16},     {SND_PCM_FORMAT_S32_LE, CaptureSampleFormat::I32},
    {SND_PCM_FORMAT_FLOAT64_LE, CaptureSampleFormat::F64}, {SND_PCM_FORMAT_S8, CaptureSampleFormat::I8},
    {SND_PCM_FORMAT_U8, CaptureSampleFormat::U8},          {SND_PCM_FORMAT_U32_LE, CaptureSampleFormat::U32},
};

std::optional<snd_pcm_format_t> alsa_format_of(CaptureSampleFormat f) {
  for (const auto& c : kFormatPreference)
    if (c.ours == f) return c.alsa;
  return std::nullopt;
}

// A PCM opened for capture, closed on destruction (under the config lock).
struct PcmHandle {
  snd_pcm_t* pcm = nullptr;
  ~PcmHandle() {
    if (!pcm) return;
    std::lock_guard lock(alsa_config_lock());
    snd_pcm_close(pcm);
  }
};

// Owns the PCM and the thread reading it. channels_ must stay declared before frame_bytes_, which
// is computed from it, and pcm_ comes first so that it is closed last.
class AlsaCaptureStream final : public CaptureStream {
 public:
  AlsaCaptureStream(snd_pcm_t* pcm, std::size_t period, unsigned channels, CaptureSampleFormat format,
                    CaptureDataFn data, CaptureErrorFn error)
      : period_(period),
        channels_(channels == 0 ? 1 : channels),
        frame_bytes_(channels_ * capture_sample_bytes(format)),
        data_(std::move(data)),
        error_(std::move(error)) {
    pcm_.pcm = pcm;
    // Room for one whole period, the most a single read asks for: 1024 frames of 2 channels in F32
    // take 1024 * 8 = 8192 bytes.
    buffer_.resize(period_ * frame_bytes_);
  }
  ~AlsaCaptureStream() override {
    running_.store(false);
    // The join must come before the drop, as the loop may still be using the PCM. The loop waits
    // at most 50 ms for the device before it checks the flag again; a callback in progress is
    // waited for as well.
    if (thread_.joinable()) thread_.join();
    snd_pcm_drop(pcm_.pcm);
  }

  Result<void> start() override {
    // A second call is a no-op that reports success.
    if (thread_.joinable()) return {};
    if (int e = snd_pcm_start(pcm_.pcm); e < 0) return velmora::err(alsa_text("cannot start capture", e));
    try {
      thread_ = std::thread([this] { run(); });
      raise_to_realtime(thread_);
    } catch (const std::system_error& e) {
      // Without a thread nobody would read the running device, so it is stopped again before the
      // error is returned.
      snd_pcm_drop(pcm_.pcm);
      return velmora::err(std::string("cannot start the capture thread: ") + e.what());
    }
    return {};
  }

 private:
  void run() {
    while (running_.load(std::memory_order_relaxed)) {
      const int w = snd_pcm_wait(pcm_.pcm, 50);
      if (w == 0) continue;  // nothing within the wait: look at the flag again
      // A failed wait is carried on as if the read had failed, so both kinds of error share the
      // handling below.
      snd_pcm_sframes_t r = w < 0 ? w : snd_pcm_readi(pcm_.pcm, buffer_.data(), period_);
      if (r == -EAGAIN) continue;
      if (r >= 0) {
        // The read counts frames but the callback counts samples: 512 stereo frames are passed on
        // as 1024.
        if (r > 0) data_(buffer_.data(), static_cast<std::size_t>(r) * channels_);
        continue;
      }
      const int e = static_cast<int>(r);
      if (e == -EPIPE) {
        g_overruns.fetch_add(1, std::memory_order_relaxed);
        error_("capture overrun (frames were lost before they were read)");
      }
      // Recovery deals with interruptions, overruns and suspends, and hands back other errors as a
      // failure; the last argument keeps ALSA from printing its own message.
      if (snd_pcm_recover(pcm_.pcm, e, 1) >= 0) {
        // After an overrun the recovered PCM is only prepared, and waiting on it does not start
        // it, so capture is restarted here.
        snd_pcm_start(pcm_.pcm);
        continue;
      }
      error_(alsa_text("capture failed", e));
      return;  // the device is gone: no more buffers
    }
  }

  PcmHandle pcm_;
  std::size_t period_;
  std::size_t channels_;
  std::size_t frame_bytes_;
  CaptureDataFn data_;
  CaptureErrorFn error_;
  std::vector<unsigned char> buffer_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

class AlsaCaptureBackend final : public CaptureBackend {
 public:
  Result<std::vector<std::string>> list_input_devices() override {
    auto hints = alsa_pcm_hints();
    if (!hints) return velmora::err(hints.error());
    std::vector<std::string> candidates;
    for (const AlsaPcmHint& h : hints.value())
      if (is_listable_input_hint(h.name, h.ioid)) candidates.push_back(h.name);
    std::vector<std::string> names;
    // Each candidate is really opened, so one that cannot be opened at this moment, for instance
    // because it is busy, is missing from the list.
    for (const auto& n : candidates)
      if (default_input_config(n)) names.push_back(n);
    return names;
  }

  // Narrows the device's configuration space step by step, format, then channels, then rate, so
  // each choice respects the earlier ones. The parameters are never installed on the device; the
  // PCM serves only for asking.
  Result<CaptureConfig> default_input_config(const std::string& device) override {
    std::lock_guard lock(alsa_config_lock());
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) return velmora::err(alsa_text(("cannot open '" + device + "'").c_str(), err));
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    Result<CaptureConfig> out = velmora::err("no capture configuration");
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) {
      out = velmora::err(alsa_text("no capture configuration", err));
    } else {
      CaptureConfig c;
      bool found = false;
      for (const auto& f : kFormatPreference) {
        if (snd_pcm_hw_params_test_format(pcm, hw, f.alsa) == 0) {
          snd_pcm_hw_params_set_format(pcm, hw, f.alsa);
          c.format = f.ours;
          found = true;
          break;
        }
      }
      // Both values are wishes that the "near" calls overwrite with what the device grants: a mono
      // device at 44100 Hz turns 2 and 48000 into 1 and 44100.
      unsigned ch = 2;
      unsigned rate = 48000;
      if (!found) {
        out = velmora::err("no sample format the engine can read");
      } else if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw, &ch)) < 0) {
        out = velmora::err(alsa_text("channels", err));
      } else if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) {
        out = velmora::err(alsa_text("sample rate", err));
      } else {
        c.channels = ch;
        c.sample_rate = rate;
        out = c;
      }
    }
    // Every outcome after a successful open passes through here, with the lock from the top still
    // held.
    snd_pcm_close(pcm);
    return out;
  }

  Result<std::unique_ptr<CaptureStream>> build_input_stream(const std::string& device,
                                                            const CaptureStreamConfig& config,
                                                            CaptureSampleFormat format, CaptureDataFn data,
                                                            CaptureErrorFn error) override {
    const auto alsa_format = alsa_format_of(format);
    if (!alsa_format) return velmora::err(std::string("unsupported sample format ") + capture_format_name(format));
    AlsaPcmRequest r;
    r.stream = SND_PCM_STREAM_CAPTURE;
    // The span points at the local alsa_format, which has to outlive the open call below.
    r.formats = std::span<const snd_pcm_format_t>(&*alsa_format, 1);
    r.channels = config.channels;
    r.sample_rate = config.sample_rate;
    r.exact = true;
    r.period_frames = config.buffer_frames.value_or(kDefaultCapturePeriod);
    r.periods = kCapturePeriods;
    auto opened = open_alsa_pcm(device, r);
    if (!opened) return err(opened.error());
    snd_pcm_t* pcm = opened.value().pcm;
    // The stream is sized by the period reported by the open call, not by the one requested.
    const std::size_t period = opened.value().period_frames;
    return std::unique_ptr<CaptureStream>(
        std::make_unique<AlsaCaptureStream>(pcm, period, config.channels, format, std::move(data), std::move(error)));
  }
};

}  // namespace

std::uint64_t capture_overruns() { return g_overruns.load(std::memory_order_relaxed); }

std::shared_ptr<CaptureBackend> alsa_capture_backend() {
  // Created on the first call; the language makes that initialisation happen once even when
  // several threads arrive together.
  static std::shared_ptr<CaptureBackend> backend = std::make_shared<AlsaCaptureBackend>();
  return backend;
}

}  // namespace velmora::audio
