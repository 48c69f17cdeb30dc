#include "engine/audio/audio_device.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <alsa/asoundlib.h>

#include "engine/audio/alsa_pcm.hpp"

namespace velmora::audio {

bool is_listable_output_hint(const std::string& name, const std::optional<std::string>& ioid,
                             const std::string& default_name) {
  if (name.empty()) return false;
  if (ioid && *ioid != "Output") return false;  // capture only
  if (name == default_name) return false;       // tried before the list
  // "null" discards everything it is given: not an output anybody hears.
  if (name == "null" || name.rfind("null:", 0) == 0) return false;
  return true;
}

namespace {

std::atomic<std::uint64_t> g_underruns{0};

// With VELMORA_UNDERRUN_LOG=1 in the environment, a thread of its own (never
// the audio thread) prints "audio output: {n} underruns so far" to standard
// error once a second while the count grows, for benchmarks and soaks to
// read.
class UnderrunReporter {
 public:
  static void start_if_asked() {
    static UnderrunReporter* reporter = [] {
      const char* v = std::getenv("VELMORA_UNDERRUN_LOG");
      return v && std::string_view(v) == "1" ? new UnderrunReporter : nullptr;
    }();
    (void)reporter;
  }

 private:
  UnderrunReporter() {
    std::thread([] {
      std::uint64_t reported = 0;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const std::uint64_t n = g_underruns.load(std::memory_order_relaxed);
        if (n == reported) continue;
        reported = n;
        const std::string line = "audio output: " + std::to_string(n) + " underruns so far\n";
        [[maybe_unused]] ssize_t w = ::write(STDERR_FILENO, line.data(), line.size());
      }
    }).detach();
  }
};

}  // namespace

std::uint64_t playback_underruns() { return g_underruns.load(std::memory_order_relaxed); }
void count_playback_underrun() { g_underruns.fetch_add(1, std::memory_order_relaxed); }

namespace {

// ALSA prints its own diagnostics to stderr; we report errors ourselves.
void quiet_alsa_errors(const char*, int, const char*, int, const char*, ...) {}

constexpr snd_pcm_format_t kPlaybackFormats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE};

void close_pcm(snd_pcm_t* pcm) {
  std::lock_guard lock(alsa_config_lock());
  snd_pcm_drop(pcm);
  snd_pcm_close(pcm);
}

class AlsaPlayback final : public PlaybackDevice {
 public:
  AlsaPlayback(const std::string& name, const AlsaPcmRequest& request, const AlsaPcm& opened, DeviceConfig config)
      : name_(name), request_(request), format_(opened.format), pcm_(opened.pcm), config_(config) {
    // A reopening asks for exactly what this opening got.
    request_.formats = std::span<const snd_pcm_format_t>(&format_, 1);
    request_.channels = config.channels;
    request_.sample_rate = config.sample_rate;
    request_.period_frames = config.period_frames;
    request_.periods = static_cast<unsigned>(config.buffer_frames / config.period_frames);
  }
  ~AlsaPlayback() override { close_pcm(pcm_); }

  const DeviceConfig& config() const override { return config_; }

  WriteOutcome write(const void* data, std::size_t frames, int wait_ms) override {
    snd_pcm_sframes_t r = snd_pcm_writei(pcm_, data, frames);
    if (r == -EAGAIN) {
      int w = snd_pcm_wait(pcm_, wait_ms);
      if (w < 0) return recover(w);
      r = snd_pcm_writei(pcm_, data, frames);
      if (r == -EAGAIN) return {};
    }
    if (r >= 0) return {static_cast<std::size_t>(r)};
    return recover(static_cast<int>(r));
  }

 private:
  // Underruns and suspends are recovered; anything else (-EIO when a sound
  // server goes away, -ENODEV when a card is unplugged) fails the device.
  //
  // An underrun is recovered by opening the device afresh and only then
  // closing the one that ran dry. Through a sound server's ALSA plugin,
  // preparing the PCM again (what snd_pcm_recover does) tears the server's
  // stream down and makes a new one; for that moment the server's sink has
  // no stream asking for a short latency and may fall back to its longest
  // one: a null sink then plays about two seconds of silence before it
  // looks at the new stream. With the new stream connected before the old
  // one goes, the sink never stands without us, and the gap heard is the
  // stall itself plus the reopening. A device that cannot be opened twice
  // (a hardware device held by the old PCM) is recovered in place.
  WriteOutcome recover(int err) {
    if (err == -EPIPE) {
      count_playback_underrun();
      WriteOutcome w;
      w.underrun = true;
      if (reopen()) return w;
    }
    if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
      int rc = snd_pcm_recover(pcm_, err, 1);
      if (rc >= 0) {
        WriteOutcome w;
        w.underrun = err == -EPIPE;
        return w;
      }
      err = rc;
    }
    return {0, err, snd_strerror(err)};
  }

  bool reopen() {
    auto fresh = open_alsa_pcm(name_, request_);
    if (!fresh) return false;
    const AlsaPcm& n = fresh.value();
    if (n.format != format_ || n.channels != config_.channels || n.sample_rate != config_.sample_rate ||
        n.period_frames != config_.period_frames || n.buffer_frames != config_.buffer_frames) {
      close_pcm(n.pcm);
      return false;
    }
    close_pcm(std::exchange(pcm_, n.pcm));
    return true;
  }

  std::string name_;
  AlsaPcmRequest request_;
  snd_pcm_format_t format_;
  snd_pcm_t* pcm_;
  DeviceConfig config_;
};

class AlsaBackend final : public DeviceBackend {
 public:
  AlsaBackend() { snd_lib_error_set_handler(&quiet_alsa_errors); }

  std::optional<std::string> default_output_name() override {
    std::lock_guard lock(alsa_config_lock());
    if (snd_config_update() < 0 || snd_config == nullptr) return std::nullopt;
    snd_config_t* node = nullptr;
    if (snd_config_search(snd_config, "pcm.default", &node) < 0) return std::nullopt;
    return std::string("default");
  }

  Result<std::vector<std::string>> list_output_devices() override {
    auto hints = alsa_pcm_hints();
    if (!hints) return velmora::err(hints.error());
    std::vector<std::string> names;
    std::lock_guard lock(alsa_config_lock());
    for (const AlsaPcmHint& h : hints.value())
      if (is_listable_output_hint(h.name, h.ioid, "default") && has_output_configuration(h.name))
        names.push_back(h.name);
    return names;
  }

  Result<std::unique_ptr<PlaybackDevice>> open_output(const std::string& name, const StreamRequest& request) override {
    AlsaPcmRequest r;
    r.stream = SND_PCM_STREAM_PLAYBACK;
    r.formats = kPlaybackFormats;
    r.channels = request.channels;
    r.sample_rate = request.sample_rate;
    r.period_frames = request.period_frames;
    r.periods = request.periods;
    auto opened = open_alsa_pcm(name, r);
    if (!opened) return err(opened.error());
    const AlsaPcm& pcm = opened.value();
    DeviceConfig config;
    config.format = pcm.format == SND_PCM_FORMAT_FLOAT_LE ? SampleFormat::F32 : SampleFormat::S16;
    config.channels = pcm.channels;
    config.sample_rate = pcm.sample_rate;
    config.period_frames = pcm.period_frames;
    config.buffer_frames = pcm.buffer_frames;
    UnderrunReporter::start_if_asked();
    return std::unique_ptr<PlaybackDevice>(new AlsaPlayback(name, r, pcm, config));
  }

 private:
  // A listed device counts when it opens for playback and takes one of the
  // two sample formats we write. Plugin definitions that need a slave (rate
  // converters, up- and downmixers) fail to open and drop out here.
  static bool has_output_configuration(const std::string& name) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) return false;
    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    bool ok =
        snd_pcm_hw_params_any(pcm, hw) >= 0 && (snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE) == 0 ||
                                                snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0);
    snd_pcm_close(pcm);
    return ok;
  }
};

}  // namespace

std::shared_ptr<DeviceBackend> alsa_backend() {
  static std::shared_ptr<DeviceBackend> backend = std::make_shared<AlsaBackend>();
  return backend;
}

}  // namespace velmora::audio
