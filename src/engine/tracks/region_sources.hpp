#pragma once
// Sources over a track's buffer and region: the start position, the loop
// points and whether the track loops decide between a one-shot TrackSource
// and a LoopingTrackSource.
#include <cstdint>
#include <memory>
#include <optional>

#include "engine/audio/playback.hpp"
#include "engine/tracks/playback_tap.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

struct TrackContext;

// Seconds as frames at `rate`: floor(rate x seconds) above 0, else 0,
// saturating at the largest count.
std::uint64_t seconds_to_frames(float seconds, std::uint32_t rate);

// The region of a buffer in output positions (two per frame).
struct RegionPositions {
  std::uint64_t start = 0;
  std::uint64_t loop_start = 0;
  std::optional<std::uint64_t> end;  // usable end / loop end
};

// Positions of a region over `frames` frames; with `snap` (reloads of a
// looping track) the loop points move to the quietest frames near them.
RegionPositions region_positions(const std::vector<float>& samples, std::uint16_t channels, std::uint32_t rate,
                                 float start_at, std::optional<float> loop_start, std::optional<float> loop_end,
                                 bool looping, bool snap);

// A source for the buffer and region; looping needs at least one frame. A
// one-shot takes the tap a new source of `taps` gets.
std::unique_ptr<audio::Source> make_region_source(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                                                  float start_at, std::optional<float> loop_start,
                                                  std::optional<float> loop_end, bool looping, bool snap,
                                                  std::unique_ptr<VoiceProcessor> voice, Atomic<std::uint64_t> cursor,
                                                  Atomic<bool> finish_loop, PlaybackTapState& taps);

// A fresh source over the record's own buffer and region (no snapping),
// appended to its main sink, which then plays at max(pitch ratio, 0).
void build_region_source(const TrackContext& engine, const Track& track);

}  // namespace velmora
