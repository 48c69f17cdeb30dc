#include "engine/audio/audio_device.hpp"

#include <alsa/asoundlib.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>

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

std::string alsa_text(const char* what, int err) {
  return std::string(what) + ": " + snd_strerror(err);
}

class AlsaPlayback final : public PlaybackDevice {
 public:
  AlsaPlayback(snd_pcm_t* pcm, DeviceConfig config) : pcm_(pcm), config_(config) {}
  ~AlsaPlayback() override {
    snd_pcm_drop(pcm_);
    snd_pcm_close(pcm_);
  }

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
  WriteOutcome recover(int err) {
    if (err == -EPIPE || err == -ESTRPIPE || err == -EINTR) {
      int rc = snd_pcm_recover(pcm_, err, 1);
      if (rc >= 0) {
        WriteOutcome w;
        if (err == -EPIPE) {
          count_playback_underrun();
          w.underrun = true;
        }
        return w;
      }
      err = rc;
    }
    return {0, err, snd_strerror(err)};
  }

  snd_pcm_t* pcm_;
  DeviceConfig config_;
};

class AlsaBackend final : public DeviceBackend {
 public:
  AlsaBackend() { snd_lib_error_set_handler(&quiet_alsa_errors); }

  std::optional<std::string> default_output_name() override {
    std::lock_guard lock(alsa_config_mutex());
    if (snd_config_update() < 0 || snd_config == nullptr) return std::nullopt;
    snd_config_t* node = nullptr;
    if (snd_config_search(snd_config, "pcm.default", &node) < 0) return std::nullopt;
    return std::string("default");
  }

  Result<std::vector<std::string>> list_output_devices() override {
    std::lock_guard lock(alsa_config_mutex());
    void** hints = nullptr;
    int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return velmora::err(alsa_text("cannot list devices", err));
    std::vector<std::string> names;
    for (void** h = hints; *h != nullptr; ++h) {
      char* name = snd_device_name_get_hint(*h, "NAME");
      char* ioid = snd_device_name_get_hint(*h, "IOID");
      std::string n = name ? name : "";
      std::optional<std::string> io;
      if (ioid) io = std::string(ioid);
      std::free(name);
      std::free(ioid);
      if (is_listable_output_hint(n, io, "default") && has_output_configuration(n)) names.push_back(n);
    }
    snd_device_name_free_hint(hints);
    return names;
  }

  Result<std::unique_ptr<PlaybackDevice>> open_output(const std::string& name,
                                                      const StreamRequest& request) override {
    std::lock_guard lock(alsa_config_mutex());
    snd_pcm_t* pcm = nullptr;
    int err = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0) return velmora::err(alsa_text(("cannot open '" + name + "'").c_str(), err));
    auto fail = [&](const char* what, int e) -> Result<std::unique_ptr<PlaybackDevice>> {
      snd_pcm_close(pcm);
      return velmora::err(alsa_text(what, e));
    };

    snd_pcm_hw_params_t* hw = nullptr;
    snd_pcm_hw_params_alloca(&hw);
    if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return fail("no configuration", err);
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
      return fail("no interleaved access", err);
    DeviceConfig config;
    if (snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE) == 0) {
      config.format = SampleFormat::F32;
    } else if ((err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_S16_LE)) == 0) {
      config.format = SampleFormat::S16;
    } else {
      return fail("neither float nor 16-bit samples", err);
    }
    unsigned channels = request.channels;
    if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw, &channels)) < 0) return fail("channels", err);
    unsigned rate = request.sample_rate;
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) return fail("sample rate", err);
    snd_pcm_uframes_t period = request.period_frames;
    if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0)
      return fail("period size", err);
    snd_pcm_uframes_t buffer = period * (request.periods < 2 ? 2 : request.periods);
    if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return fail("buffer size", err);
    if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return fail("cannot apply configuration", err);
    snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
    snd_pcm_hw_params_get_buffer_size(hw, &buffer);
    if (channels == 0 || rate == 0 || period == 0) return fail("unusable configuration", -EINVAL);

    snd_pcm_sw_params_t* sw = nullptr;
    snd_pcm_sw_params_alloca(&sw);
    if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return fail("software parameters", err);
    snd_pcm_sw_params_set_avail_min(pcm, sw, period);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, period);
    if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return fail("software parameters", err);
    if ((err = snd_pcm_prepare(pcm)) < 0) return fail("prepare", err);

    config.channels = channels;
    config.sample_rate = rate;
    config.period_frames = period;
    config.buffer_frames = buffer;
    UnderrunReporter::start_if_asked();
    return std::unique_ptr<PlaybackDevice>(new AlsaPlayback(pcm, config));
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
    bool ok = snd_pcm_hw_params_any(pcm, hw) >= 0 &&
              (snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE) == 0 ||
               snd_pcm_hw_params_test_format(pcm, hw, SND_PCM_FORMAT_S16_LE) == 0);
    snd_pcm_close(pcm);
    return ok;
  }

};

}  // namespace

std::mutex& alsa_config_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<DeviceBackend> alsa_backend() {
  static std::shared_ptr<DeviceBackend> backend = std::make_shared<AlsaBackend>();
  return backend;
}

}  // namespace velmora::audio
