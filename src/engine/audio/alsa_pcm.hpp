#pragma once
// The one place that opens and configures an ALSA PCM, for playback and for
// capture alike: interleaved access, the first sample format of a list the
// device takes, channels and rate (exact or nearest), a period size and a
// number of periods, then the software parameters and prepare. Used by the
// playback device (audio_device.cpp) and the capture stream
// (capture_device.cpp); it includes ALSA's header, so nothing above the
// device layer includes it.
#include <cstddef>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <alsa/asoundlib.h>

#include "base/result.hpp"

namespace velmora::audio {

struct AlsaPcmRequest {
  snd_pcm_stream_t stream = SND_PCM_STREAM_PLAYBACK;
  // Tried in order; the first the device takes is used.
  std::span<const snd_pcm_format_t> formats;
  unsigned channels = 2;
  unsigned sample_rate = 48000;
  // Exact: the device must take channels and rate as given; else the
  // nearest it offers.
  bool exact = false;
  snd_pcm_uframes_t period_frames = 256;
  unsigned periods = 4;  // at least 2
  // Playback only: frames written before the device starts (0: the whole
  // buffer, so a fresh device starts with all its margin).
  snd_pcm_uframes_t start_threshold = 0;
};

// An opened, configured and prepared PCM with what the device took.
struct AlsaPcm {
  snd_pcm_t* pcm = nullptr;
  snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
  unsigned channels = 0;
  unsigned sample_rate = 0;
  snd_pcm_uframes_t period_frames = 0;
  snd_pcm_uframes_t buffer_frames = 0;
};

// Opens `name` non-blocking and configures it as asked, under the ALSA
// configuration lock. Errors read "cannot open '{name}': {why}" or
// "{step}: {why}" with ALSA's text; nothing stays open on failure.
Result<AlsaPcm> open_alsa_pcm(const std::string& name, const AlsaPcmRequest& request);

// "{what}: {ALSA's text for err}".
std::string alsa_text(const char* what, int err);

// One PCM of ALSA's device hints: its name and its direction ("Input",
// "Output", or none for both).
struct AlsaPcmHint {
  std::string name;
  std::optional<std::string> ioid;
};

// The PCMs ALSA's device hints list, read under the configuration lock.
Result<std::vector<AlsaPcmHint>> alsa_pcm_hints();

// Held while a device is opened, configured, listed or closed: ALSA's
// configuration tree is global state, shared by the playback and capture
// sides. The playback device reopens itself from its audio thread after an
// underrun, so the lock passes its holder's priority on (priority
// inheritance): a control thread holding it while the audio thread waits
// runs at the audio thread's priority until it lets go.
class AlsaConfigLock {
 public:
  AlsaConfigLock();
  ~AlsaConfigLock();
  AlsaConfigLock(const AlsaConfigLock&) = delete;
  AlsaConfigLock& operator=(const AlsaConfigLock&) = delete;
  void lock();
  void unlock();

 private:
  pthread_mutex_t mu_;
};

AlsaConfigLock& alsa_config_lock();

}  // namespace velmora::audio
