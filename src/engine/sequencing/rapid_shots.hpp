#pragma once
// The sounds of a rapid group: each match of its pattern is loaded and
// prepared (time-stretched, formant-shifted, reversed as the group's fixed
// settings ask) once, into one immutable buffer that all its shots share;
// a shot is that buffer played from the group's start offset to its loop
// end, handed to the group's mix (shot_mix.hpp) on the group's sink, where
// one voice on the group's cells shapes the sum of the sounding shots.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/loading/load_audio.hpp"
#include "engine/sequencing/rapid_grid.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// One match made ready to play.
struct PreparedClip {
  std::string source;
  SampleBuffer samples;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  float shift = 0.0f;  // the semitones the vocoder shifted it by (formant)
};

// The shot-to-shot preparation: the vocoder's speed, whether a shift keeps
// the formants, reversal.
struct ClipSettings {
  float speed = 1.0f;
  bool formant = false;
  bool reverse = false;
  bool vocoder() const;
};

// The decoded sound prepared: shared as it is when nothing changes it, else
// one copy through the vocoder (on the blocking pool) and reversed.
asio::awaitable<Result<PreparedClip>> prepare_clip(TrackContextHandle engine, std::string source, SharedAudio audio,
                                                   ClipSettings settings, float shift);

// The prepared clips of a group by source, least recently used first out
// once they hold more than `budget_bytes` (the latest always stays).
class ClipShelf {
 public:
  explicit ClipShelf(std::size_t budget_bytes) : budget_(budget_bytes) {}
  std::optional<PreparedClip> find(const std::string& source);
  void put(PreparedClip clip);
  std::size_t size() const { return clips_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::size_t budget_;
  std::size_t bytes_ = 0;
  std::list<PreparedClip> clips_;  // most recent first
};

// What one shot plays and where it starts on the output.
struct ShotStart {
  SampleBuffer samples;
  std::uint16_t channels = 2;
  std::uint32_t rate = 48000;
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
  float speed = 1.0f;  // the sink's speed
  // The instant the shot is due; on the grid it starts at that instant's
  // output frame, else at once (and counts as due at `due` for the anchor).
  Instant due;
  bool on_grid = false;
  Atomic<std::uint64_t> cursor;  // position counter of the source
  // The shot's place under the track limit, held while it sounds; none for
  // the group's first shot, which sounds in the group's own place.
  SharedTrackPlace place;
};

// A new sink for a group: the output's own sink first; when that fails, the
// repairing creation on the blocking pool (it may reopen the device).
asio::awaitable<Result<std::shared_ptr<audio::Sink>>> rapid_create_sink(TrackContextHandle engine);

// Plays a shot through the group's mix on its sink (volume 1, the shot's
// speed), where the group's voice shapes the sum of its shots once; with a
// due instant, silence first up to its output frame. The first shot of a
// grid without an anchor sets it. `withdrawn`, raised, takes it back.
void play_shot(TrackContext& engine, const Track& group, ShotStart shot, const SharedGridAnchor& anchor,
               Atomic<bool> withdrawn = nullptr);

}  // namespace velmora
