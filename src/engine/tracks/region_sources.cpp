#include "engine/tracks/region_sources.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/tracks/buffer_prep.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

std::uint64_t seconds_to_frames(float seconds, std::uint32_t rate) {
  if (!(seconds > 0.0f)) return 0;
  const double f = std::floor(static_cast<double>(rate) * static_cast<double>(seconds));
  if (!(f < 18446744073709551615.0)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

namespace {
std::uint64_t twice(std::uint64_t v) {
  return v > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() : 2 * v;
}
}  // namespace

RegionPositions region_positions(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate,
                                 float start_at, std::optional<float> loop_start, std::optional<float> loop_end,
                                 bool looping, bool snap) {
  RegionPositions out;
  if (channels == 0) return out;
  const std::uint64_t frames = samples.size() / channels;
  if (frames == 0) return out;
  const std::uint64_t last = frames - 1;
  const std::uint64_t sf = seconds_to_frames(start_at, rate);
  out.start = 2 * std::min(last, sf);
  std::optional<std::uint64_t> lsf;
  if (loop_start) lsf = seconds_to_frames(*loop_start, rate);
  const std::optional<std::uint64_t> lef =
      loop_end ? std::optional<std::uint64_t>(seconds_to_frames(*loop_end, rate)) : std::nullopt;
  out.loop_start = lsf ? 2 * std::min(last, *lsf) : out.start;
  const bool usable = lef && (!lsf || *lsf < *lef);
  if (usable) out.end = twice(std::min(frames, *lef));
  if (looping && snap) {
    const std::uint64_t s = std::min(last, snap_to_quietest_frame(samples, channels, std::min(last, lsf.value_or(0))));
    const std::uint64_t end_frame = usable ? std::min(frames, *lef) : frames;
    const std::uint64_t probe = std::min(last, end_frame == 0 ? 0 : end_frame - 1);
    const std::uint64_t e = std::min(frames, snap_to_quietest_frame(samples, channels, probe) + 1);
    if (s + 1 < e) {
      out.loop_start = 2 * s;
      out.end = 2 * e;
    } else {
      out.end = twice(end_frame);
    }
  }
  return out;
}

std::unique_ptr<audio::Source> make_region_source(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                                                  float start_at, std::optional<float> loop_start,
                                                  std::optional<float> loop_end, bool looping, bool snap,
                                                  std::unique_ptr<VoiceProcessor> voice, Atomic<std::uint64_t> cursor,
                                                  Atomic<bool> finish_loop, PlaybackTapState& taps) {
  if (!samples) samples = std::make_shared<const std::vector<float>>();
  const RegionPositions pos = region_positions(*samples, channels, rate, start_at, loop_start, loop_end, looping, snap);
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
  auto voice = track_voice(track, engine);
  const float ratio = track.pitch_ratio->get();
  track.sink->set_speed(ratio > 0.0f ? ratio : 0.0f);
  track.sink->append(make_region_source(track.samples, track.channels, track.sample_rate, track.play.start_at,
                                        track.loop_start, track.loop_end, track.looping, false, std::move(voice),
                                        track.cursor, track.finish_loop, engine.playback_tap));
  track.sink->play();
}

}  // namespace velmora
