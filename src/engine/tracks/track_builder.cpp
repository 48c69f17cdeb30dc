/*
 * Carries a start's play options into a track's cells through an intermediate TrackFill, where an
 * unset occlusion or air absorption becomes 0.
 */
#include "engine/tracks/track_builder.hpp"

namespace velmora {

TrackFill track_fill_from(const PlayOptions& p) {
  TrackFill f;
  f.name = p.name;
  f.file = p.file;
  f.volume = p.volume;
  f.fadein = p.fadein;
  f.pan = p.pan;
  f.semitones = p.pitch;
  f.formant = p.formant;
  f.occlusion = p.occlusion.value_or(0.0f);
  f.air_absorption = p.air_absorption.value_or(0.0f);
  return f;
}

void fill_track(Track& t, const TrackFill& f) {
  t.name->set(f.name);
  t.name_copy->set(f.name);

  // A fill without samples keeps the buffer the record already has, which must not be null because
  // its size is read below.
  if (f.samples) t.samples = f.samples;
  t.channels = f.channels;
  t.sample_rate = f.rate;
  t.current_file->set(f.file);
  t.current_len->set(t.samples->size());
  t.current_channels->set(f.channels);
  t.current_rate->set(f.rate);
  t.output_rate->store(f.rate);

  const float volume = f.volume;
  const float start_level = f.fadein > 0.0f ? 0.001f : f.volume;
  TimedRamp fade;
  if (f.fadein > 0.0f) {
    fade.start = f.now;
    fade.from = 0.001f;
    fade.to = volume;
    fade.seconds = f.fadein;
    fade.curve = static_cast<std::uint8_t>(f.fade_curve);
  }
  t.volume_fade->set(fade);
  t.volume->set(volume);
  t.file_gain->set(f.gain);
  // With volume 0.8, a fade-in, file gain 0.5 and global volume 1 this gives 0.001 * 0.5 * 1 =
  // 0.0005, while the volume cell holds 0.8.
  const float g = start_level * f.gain * f.global_volume;
  t.effective_gain->store(g > 0.0f ? g : 0.0f);
  t.pan->store(f.pan);
  t.semitones->set(f.semitones);
  t.formant->set(f.formant);
  t.occlusion->store(f.occlusion);
  t.air_absorption->store(f.air_absorption);
}

}  // namespace velmora
