/*
 * Opens and configures PCMs and lists ALSA's device hints, both under one process-wide lock.
 * Opening narrows a set of hardware parameters step by step, commits it, reads back what was
 * granted, and derives the software parameters from those values before preparing the device. Both
 * functions take the lock themselves and it is not recursive, so a caller must not already hold
 * it.
 */
#include "engine/audio/alsa_pcm.hpp"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "engine/audio/realtime.hpp"

namespace velmora::audio {

std::string alsa_text(const char* what, int err) { return std::string(what) + ": " + snd_strerror(err); }

Result<std::vector<AlsaPcmHint>> alsa_pcm_hints() {
  std::lock_guard lock(alsa_config_lock());
  void** hints = nullptr;
  const int err = snd_device_name_hint(-1, "pcm", &hints);
  if (err < 0) return velmora::err(alsa_text("cannot list devices", err));
  std::vector<AlsaPcmHint> out;
  for (void** h = hints; *h != nullptr; ++h) {
    char* name = snd_device_name_get_hint(*h, "NAME");
    char* ioid = snd_device_name_get_hint(*h, "IOID");
    // A missing name becomes an empty string, which is_listable_output_hint rejects; a missing
    // IOID stays nullopt, meaning both directions. The hint strings are heap copies owned here,
    // hence the frees below.
    AlsaPcmHint hint{name ? name : "", std::nullopt};
    if (ioid) hint.ioid = std::string(ioid);
    std::free(name);
    std::free(ioid);
    out.push_back(std::move(hint));
  }
  snd_device_name_free_hint(hints);
  return out;
}

AlsaConfigLock::AlsaConfigLock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setprotocol(&attr, PTHREAD_PRIO_INHERIT);
  pthread_mutex_init(&mu_, &attr);
  pthread_mutexattr_destroy(&attr);
}
AlsaConfigLock::~AlsaConfigLock() { pthread_mutex_destroy(&mu_); }
void AlsaConfigLock::lock() { pthread_mutex_lock(&mu_); }
void AlsaConfigLock::unlock() { pthread_mutex_unlock(&mu_); }

AlsaConfigLock& alsa_config_lock() {
  static AlsaConfigLock* mu = new AlsaConfigLock;  // never destroyed: threads may outlive statics
  return *mu;
}

Result<AlsaPcm> open_alsa_pcm(const std::string& name, const AlsaPcmRequest& request) {
  std::lock_guard lock(alsa_config_lock());
  snd_pcm_t* pcm = nullptr;
  // The lambda ends the priority scope as soon as the open returns, before any configuration.
  int err = [&] {
    AudioPriorityScope audio_priority;  // for the plugin's client thread, if it starts one
    return snd_pcm_open(&pcm, name.c_str(), request.stream, SND_PCM_NONBLOCK);
  }();
  if (err < 0) return velmora::err(alsa_text(("cannot open '" + name + "'").c_str(), err));
  // From here on, each error exit must go through this, or the open handle leaks.
  auto fail = [&](const char* what, int e) -> Result<AlsaPcm> {
    snd_pcm_close(pcm);
    return velmora::err(alsa_text(what, e));
  };

  snd_pcm_hw_params_t* hw = nullptr;
  snd_pcm_hw_params_alloca(&hw);
  if ((err = snd_pcm_hw_params_any(pcm, hw)) < 0) return fail("no configuration", err);
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
    return fail("no interleaved access", err);
  AlsaPcm out;
  // With an empty format list the loop never runs, and this keeps the failure below from reporting
  // an earlier call's success code.
  err = -EINVAL;
  for (snd_pcm_format_t f : request.formats) {
    if ((err = snd_pcm_hw_params_set_format(pcm, hw, f)) == 0) {
      out.format = f;
      break;
    }
  }
  if (out.format == SND_PCM_FORMAT_UNKNOWN)
    return fail(request.formats.size() == 1 ? "sample format" : "neither float nor 16-bit samples", err);
  unsigned channels = request.channels;
  unsigned rate = request.sample_rate;
  if (request.exact) {
    if ((err = snd_pcm_hw_params_set_channels(pcm, hw, channels)) < 0) return fail("channels", err);
    if ((err = snd_pcm_hw_params_set_rate(pcm, hw, rate, 0)) < 0) return fail("sample rate", err);
  } else {
    if ((err = snd_pcm_hw_params_set_channels_near(pcm, hw, &channels)) < 0) return fail("channels", err);
    if ((err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, nullptr)) < 0) return fail("sample rate", err);
  }
  snd_pcm_uframes_t period = request.period_frames;
  if ((err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, nullptr)) < 0) return fail("period size", err);
  // Built on the period the device granted, not the one requested: 256 frames with 4 periods asks
  // for 1024, and 0 or 1 periods counts as 2, giving 512.
  snd_pcm_uframes_t buffer = period * (request.periods < 2 ? 2 : request.periods);
  if ((err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0) return fail("buffer size", err);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) return fail("cannot apply configuration", err);
  snd_pcm_hw_params_get_period_size(hw, &period, nullptr);
  snd_pcm_hw_params_get_buffer_size(hw, &buffer);
  // Callers may divide by the period, as AlsaPlayback does to work out its number of periods.
  if (channels == 0 || rate == 0 || period == 0 || buffer < period) return fail("unusable configuration", -EINVAL);

  snd_pcm_sw_params_t* sw = nullptr;
  snd_pcm_sw_params_alloca(&sw);
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0) return fail("software parameters", err);
  snd_pcm_sw_params_set_avail_min(pcm, sw, period);
  if (request.stream == SND_PCM_STREAM_PLAYBACK) {
    // A threshold above the buffer size could never be reached by filling it, so it is capped:
    // 4096 asked on a 1024-frame buffer gives 1024.
    const snd_pcm_uframes_t start = request.start_threshold == 0 ? buffer : std::min(request.start_threshold, buffer);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, start);
  }
  if ((err = snd_pcm_sw_params(pcm, sw)) < 0) return fail("software parameters", err);
  if ((err = snd_pcm_prepare(pcm)) < 0) return fail("prepare", err);

  // Ownership passes to the caller here: AlsaPcm has no destructor, so whoever receives it must
  // close the handle.
  out.pcm = pcm;
  out.channels = channels;
  out.sample_rate = rate;
  out.period_frames = period;
  out.buffer_frames = buffer;
  return out;
}

}  // namespace velmora::audio
