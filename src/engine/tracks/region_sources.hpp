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
// saturating at the largest count. A product within a float's precision
// below a whole number counts as that number (0.01 s at 48 kHz is 480
// frames, though 0.01 as a float is a little less).
std::uint64_t seconds_to_frames(float seconds, std::uint32_t rate);

// The region of a clip in output positions (two per frame): where playback
// begins, where a loop goes back to, and the end of a one-shot or of the
// loop. The loop start is 0 when none is given, whatever the start; an end
// that is not after a given loop start is ignored (the clip plays to its
// end).
struct RegionPositions {
  std::uint64_t start = 0;
  std::uint64_t loop_start = 0;
  std::optional<std::uint64_t> end;  // usable end / loop end
};

// Positions of a region over a clip of `samples` samples of `channels`
// channels: the start and a given loop start are capped at the last frame,
// the end at the clip's length. The loop points are the ones asked for,
// never moved.
RegionPositions region_positions(std::size_t samples, std::uint16_t channels, std::uint32_t rate, float start_at,
                                 std::optional<float> loop_start, std::optional<float> loop_end);

// A source for the buffer and region; looping needs at least one frame. A
// one-shot takes the tap a new source of `taps` gets.
std::unique_ptr<audio::Source> make_region_source(SampleBuffer samples, std::uint16_t channels, std::uint32_t rate,
                                                  float start_at, std::optional<float> loop_start,
                                                  std::optional<float> loop_end, bool looping,
                                                  std::unique_ptr<VoiceProcessor> voice, Atomic<std::uint64_t> cursor,
                                                  Atomic<bool> finish_loop, PlaybackTapState& taps);

// A fresh source over the record's own buffer and region,
// appended to its main sink, which then plays at max(pitch ratio, 0).
void build_region_source(const TrackContext& engine, const Track& track);

}  // namespace velmora
