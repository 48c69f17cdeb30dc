/*
 * Probes the ALSA "default" playback device by opening and at once closing it; success yields its
 * name, not an open handle.
 */
#include <alsa/asoundlib.h>

#include "engine/core/audio_output.hpp"

namespace velmora {

Result<OpenedOutput> open_default_output() {
  snd_pcm_t* pcm = nullptr;
  int rc = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (rc < 0) return err(std::string("failed to open default output device: ") + snd_strerror(rc));
  snd_pcm_close(pcm);
  return OpenedOutput{"default"};
}

}  // namespace velmora
