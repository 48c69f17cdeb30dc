/*
 * Turns a track's times in seconds into positions in its clip and builds the source that plays
 * them. Seconds become frames, frames become a region in output positions, and the region goes
 * into a looping source or a one-shot. The last step reads the track's record, picks a voice and
 * hands the source to the track's mix or straight to its main sink.
 */
#include "engine/tracks/region_sources.hpp"

#include "engine/tracks/shot_mix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// NaN fails the first comparison and gives 0, as a negative time does. For 0.7 s at 44100 Hz the
// stored float gives about 30869.9995; the small factor lifts it to about 30870.007, so floor
// keeps 30870.
std::uint64_t seconds_to_frames(float seconds, std::uint32_t rate) {
  if (!(seconds > 0.0f)) return 0;
  // A float holds its seconds to within one part in 2^24: a time that
  // stands for a whole number of frames (2 s, 0.7 s, a VWAV file's loop
  // point over its rate) may be stored a hair below it, and must not lose a
  // frame to that.
  const double f = std::floor(static_cast<double>(rate) * static_cast<double>(seconds) * (1.0 + 0x1p-22));
  // As a double the literal is 2^64, so a value that passes fits the cast; infinity fails and
  // saturates.
  if (!(f < 18446744073709551615.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

namespace {
std::uint64_t twice(std::uint64_t v) {
  return v > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * v;
}
}  // namespace

RegionPositions region_positions(std::size_t samples, std::uint16_t channels, std::uint32_t rate, float start_at,
                                 std::optional<float> loop_start, std::optional<float> loop_end) {
  RegionPositions out;
  if (channels == 0) return out;
  const std::uint64_t frames = samples / channels;
  if (frames == 0) return out;
  const std::uint64_t last = frames - 1;
  // A start past the end falls on the last frame: 48000 mono samples at 48 kHz with a start of 2 s
  // give 2 x 47999 = 95998.
  out.start = 2 * std::min(last, seconds_to_frames(start_at, rate));
  std::optional<std::uint64_t> lsf;
  if (loop_start) lsf = seconds_to_frames(*loop_start, rate);
  const std::optional<std::uint64_t> lef =
      loop_end ? std::optional<std::uint64_t>(seconds_to_frames(*loop_end, rate)) : std::nullopt;
  if (lsf) out.loop_start = 2 * std::min(last, *lsf);
  // The uncapped times are compared: a loop from 0.5 s to 0.25 s at 48 kHz fails 24000 < 12000,
  // and the end stays empty.
  if (lef && (!lsf || *lsf < *lef)) out.end = twice(std::min(frames, *lef));
  return out;
}

std::unique_ptr<audio::Source> make_region_source(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                                                  float start_at, std::optional<float> loop_start,
                                                  std::optional<float> loop_end, bool looping,
                                                  std::unique_ptr<VoiceProcessor> voice, Atomic<std::uint64_t> cursor,
                                                  Atomic<bool> finish_loop, PlaybackTapState& taps) {
  if (!samples) samples = std::make_shared<const std::vector<float>>();
  const RegionPositions pos = region_positions(samples->size(), channels, rate, start_at, loop_start, loop_end);
  // Worked out before the buffer is moved away. A clip without a whole frame has nothing to repeat
  // and becomes a one-shot.
  const bool whole_frame = channels != 0 && samples->size() >= channels;
  if (looping && whole_frame) {
    auto src = std::make_unique<LoopingTrackSource>(std::move(samples), channels, rate, std::move(voice),
                                                    pos.loop_start, pos.end, pos.start, std::move(cursor));
    if (finish_loop) src->end_after_pass(std::move(finish_loop));
    return src;
  }
  return build_track_source(std::move(samples), channels, rate, std::move(voice), pos.start, pos.end, std::move(cursor),
                            taps);
}

void build_region_source(const TrackContext& engine, const Track& track) {
  if (!track.sink) return;
  // A track whose sounds share one voice through a mix plays it there.
  const bool mixed = track.shots->get() != nullptr;
  // The mix runs the track's voice over its sum, so shaping the sound here too would apply it
  // twice.
  auto voice = mixed ? neutral_voice() : track_voice(track, engine);
  const float ratio = track.pitch_ratio->get();
  track.sink->set_speed(ratio > 0.0f ? ratio : 0.0f);
  auto source = make_region_source(track.samples, track.channels, track.sample_rate, track.play.start_at,
                                   track.loop_start, track.loop_end, track.looping, std::move(voice), track.cursor,
                                   track.finish_loop, engine.playback_tap);
  if (mixed)
    play_through_mix(engine, track, std::move(source));
  else
    track.sink->append(std::move(source));
  track.sink->play();
}

}  // namespace velmora
