/*
 * Turns decoded audio into one shared buffer per source, keeps those buffers within a byte budget,
 * and feeds each shot of a group to the group's mix. prepare_clip either shares the decoded
 * samples or makes a copy charged to the memory budget, and ClipShelf holds the result for later
 * shots. play_shot then wraps a shot's samples in an onset source that can wait for a given output
 * frame, and starts the group's sink. Failures to prepare a clip or create a sink travel back as
 * Result errors.
 */
#include "engine/sequencing/rapid_shots.hpp"

#include <cmath>

#include "engine/audio/audio_output.hpp"
#include "engine/dsp/phase_vocoder.hpp"
#include "base/text.hpp"
#include "engine/tracks/buffer_prep.hpp"
#include "engine/tracks/charged_buffers.hpp"
#include "engine/tracks/shot_mix.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

// Formant handling needs the vocoder even at speed 1; otherwise a speed within 0.0001 of 1 counts
// as unchanged.
bool ClipSettings::vocoder() const { return formant || std::fabs(speed - 1.0f) > 0.0001f; }

asio::awaitable<Result<PreparedClip>> prepare_clip(TrackContextHandle engine, std::string source, SharedAudio audio,
                                                   ClipSettings settings, float shift) {
  PreparedClip clip;
  clip.source = std::move(source);
  clip.channels = audio->channels;
  clip.rate = audio->sample_rate;
  // Without formant the samples carry no shift, so the clip records 0 whatever shift was passed
  // in.
  clip.shift = settings.formant ? shift : 0.0f;
  if (!settings.vocoder() && !settings.reverse) {
    // Nothing changes the decoded sound: every shot plays it where it is.
    clip.samples = SampleBuffer(audio, &audio->samples);
    co_return clip;
  }
  // The prepared copy (and the vocoder's working copies) are charged to the
  // memory budget before they are made.
  const std::string what = "the prepared clip of '" + mask_url_userinfo(clip.source) + "'";
  // Holds an empty error only until one of the two branches assigns it. Audio with no channels or
  // no rate skips the vocoder and gets a plain copy.
  Result<ChargedSamples> own = err(std::string());
  if (settings.vocoder() && audio->channels > 0 && audio->sample_rate > 0)
    own = co_await charged_phase_vocoder(engine, SampleBuffer(audio, &audio->samples), audio->channels,
                                         audio->sample_rate, settings.speed, clip.shift, what);
  else
    own = charged_copy(engine->loading.memory_budget, audio->samples, what);
  if (!own.ok()) co_return err(own.error());
  // Reversal edits the samples in place, so it must come before share() and may only touch this
  // private copy, not the decoded sound.
  if (settings.reverse) reverse_frames(own->samples, audio->channels);
  clip.samples = std::move(own.value()).share();
  co_return clip;
}

std::optional<PreparedClip> ClipShelf::find(const std::string& source) {
  for (auto it = clips_.begin(); it != clips_.end(); ++it) {
    if (it->source != source) continue;
    // Splicing moves the node to the front without copying it, which is what makes the back of the
    // list the least recently used clip.
    clips_.splice(clips_.begin(), clips_, it);
    return clips_.front();
  }
  return std::nullopt;
}

void ClipShelf::put(PreparedClip clip) {
  for (auto it = clips_.begin(); it != clips_.end(); ++it) {
    if (it->source == clip.source) {
      // The old clip's bytes leave the total before its node is erased, so replacing a source does
      // not count it twice.
      bytes_ -= it->samples->size() * sizeof(float);
      clips_.erase(it);
      break;
    }
  }
  bytes_ += clip.samples->size() * sizeof(float);
  clips_.push_front(std::move(clip));
  // With a budget of 100 bytes, a 60-byte clip followed by a 70-byte one makes 130, so the older
  // goes and 70 remain. A single 150-byte clip stays, as the loop stops at one entry.
  while (clips_.size() > 1 && bytes_ > budget_) {
    bytes_ -= clips_.back().samples->size() * sizeof(float);
    clips_.pop_back();
  }
}

asio::awaitable<Result<std::shared_ptr<audio::Sink>>> rapid_create_sink(TrackContextHandle engine) {
  Result<std::shared_ptr<audio::Sink>> quick = engine->output.current_handle().create_sink();
  if (quick.ok() || !engine->services.blocking_pool) co_return quick;
  // The lambda holds its own engine handle, which keeps the engine alive while the pool thread
  // works.
  auto work = [engine]() { return create_sink(engine->output); };
  Result<std::shared_ptr<audio::Sink>> repaired =
      co_await run_blocking(*engine->services.blocking_pool, std::move(work));
  co_return repaired;
}

void play_shot(TrackContext& e, const Track& group, ShotStart shot, const SharedGridAnchor& anchor,
               Atomic<bool> withdrawn) {
  // A stopped group takes no shot (its mix would come back on the sink).
  if (!group.sink || !group.rapid_active->load()) return;
  std::shared_ptr<audio::RenderClock> clock;
  std::uint32_t out_rate = 48000;
  if (std::shared_ptr<audio::Mixer> mixer = e.output.current_handle().mixer()) {
    clock = mixer->render_clock();
    out_rate = mixer->sample_rate();
  }
  // Stays empty for a shot off the grid, without a mixer clock or without an anchor; the onset
  // source then has no frame to wait for.
  std::optional<std::uint64_t> target;
  const std::int64_t due_ns = instant_ns(shot.due);
  if (shot.on_grid && clock && anchor) {
    // The grid holds while its frame is still ahead of the mixer by a block,
    // and while the output lags it by less than 100 ms.
    target = rapid_due_frame(*anchor, *clock, due_ns, out_rate, 128, std::chrono::milliseconds(100));
  }
  // Source frames used per output frame: a 44100 Hz clip at speed 1 on a 48000 Hz output gives
  // 0.91875. A negative speed counts as 0.
  const double ratio = out_rate ? static_cast<double>(shot.rate) * std::max(shot.speed, 0.0f) / out_rate : 1.0;
  auto inner = build_track_source(std::move(shot.samples), shot.channels, shot.rate, neutral_voice(), shot.start,
                                  shot.end, shot.cursor, e.playback_tap);
  group.sink->set_volume(1.0f);
  group.sink->set_speed(shot.speed);
  play_through_mix(e, group,
                   holding_place(std::make_unique<OnsetSource>(std::move(inner), clock, target, ratio, anchor, due_ns),
                                 std::move(shot.place)),
                   std::move(withdrawn));
  group.sink->play();
}

}  // namespace velmora
