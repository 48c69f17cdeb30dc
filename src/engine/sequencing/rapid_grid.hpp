#pragma once
// The timing of rapid-fire shots. A group's shots sit on a grid of due
// instants (each the previous one plus the next delay); every due instant
// maps to the output frame at which its shot starts, through the group's
// anchor: the output frame and instant of one shot that started when it was
// due. A shot is prepared ahead of its due instant and its source plays
// silence up to that frame, so neither preparation nor the timer's wake-up
// moves its onset.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/cell.hpp"
#include "base/cells.hpp"
#include "engine/audio/playback.hpp"
#include "engine/dsp/sidechain.hpp"  // instant_ns
#include "engine/dsp/tie.hpp"

namespace velmora {

// No delay of a rapid is shorter than this (a negative or NaN one included).
inline constexpr std::chrono::milliseconds kRapidMinDelay{1};
// The longest single sleep of the scheduler: it looks at its group between.
inline constexpr std::chrono::seconds kRapidSleepSlice{1};
// The wait of a held-back shot before the scheduler arms again.
inline constexpr std::chrono::milliseconds kRapidHoldBackWait{10};
// How long before its due instant a prepared shot is finally committed
// (the output renders up to about an output buffer ahead of what is heard).
inline constexpr std::chrono::milliseconds kRapidCommitMargin{16};

// Seconds of a delay as a duration: at least 1 ms (negative and NaN give
// 1 ms), saturating at the conversion's cap.
std::chrono::nanoseconds rapid_delay(float seconds);

// The next sleep towards `wake`: the time left, at most one slice, never
// negative.
std::chrono::nanoseconds rapid_sleep_slice(Instant now, Instant wake);

// Steps `due` on by `step` past every grid point that lies more than one
// step before `now`; the number of points skipped.
std::size_t rapid_skip_missed(Instant& due, std::chrono::nanoseconds step, Instant now);

// Whether the group's tie holds its shots back at `now`: it is suspended, or
// it re-armed less than `linger_ms` ago (a re-arm in the future counts as
// just now).
bool rapid_tie_holds_back(const std::optional<TieLink>& tie, Instant now);

// The anchor of a group's grid: written once, by the first shot that
// starts without a target (on the audio thread) or by the scheduler.
class GridAnchor {
 public:
  struct Point {
    std::int64_t at_ns = 0;
    std::uint64_t frame = 0;
  };
  // False when another writer came first.
  bool try_set(std::int64_t at_ns, std::uint64_t frame);
  std::optional<Point> get() const;
  void reset() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<int> state_{0};  // 0 unset, 1 being written, 2 set
  std::atomic<std::int64_t> at_ns_{0};
  std::atomic<std::uint64_t> frame_{0};
};
using SharedGridAnchor = std::shared_ptr<GridAnchor>;

// The output frame of `due_ns` on a grid anchored at `anchor`, at `rate`
// frames per second (0 for instants before frame 0).
std::uint64_t grid_frame(GridAnchor::Point anchor, std::int64_t due_ns, std::uint32_t rate);

// The output frame of a due instant: through the anchor while that frame
// still lies ahead of the mixer by more than `ahead` (one block) and not
// further than `behind` past the frame the mixer's clock gives; otherwise
// (the output got ahead of the grid, or fell far behind it) from the
// clock's last block, and the anchor is moved there. None while the mixer
// has rendered nothing.
std::optional<std::uint64_t> rapid_due_frame(GridAnchor& anchor, const audio::RenderClock& clock, std::int64_t due_ns,
                                             std::uint32_t rate, std::uint64_t ahead, std::chrono::nanoseconds behind);

// A shot's source: silence up to its target output frame, then the shot.
// Without a target (or once the target has passed) the shot starts at
// once. The first shot of a grid without an anchor sets it.
class OnsetSource final : public audio::Source {
 public:
  // `ratio`: source frames per output frame (source rate x speed / output rate).
  OnsetSource(std::unique_ptr<audio::Source> inner, std::shared_ptr<const audio::RenderClock> clock,
              std::optional<std::uint64_t> target_frame, double ratio, SharedGridAnchor anchor, std::int64_t due_ns);

  unsigned channels() const override { return inner_->channels(); }
  unsigned sample_rate() const override { return inner_->sample_rate(); }
  std::size_t render(float* out, std::size_t frames) override;
  bool finished() const override { return inner_->finished(); }

  // The output frame the shot started at (once it was first rendered).
  std::optional<std::uint64_t> onset_frame() const;

 private:
  std::unique_ptr<audio::Source> inner_;
  std::shared_ptr<const audio::RenderClock> clock_;
  std::optional<std::uint64_t> target_;
  double ratio_;
  SharedGridAnchor anchor_;
  std::int64_t due_ns_;
  bool started_ = false;
  std::uint64_t pad_ = 0;  // source frames of silence still to give
  std::atomic<std::uint64_t> onset_{~std::uint64_t{0}};
};

// The grid anchors of the running groups, by instance id, so that a rapid
// that replaces a group keeps its grid.
struct RapidState {
  RwCell<std::map<std::uint64_t, SharedGridAnchor>> anchors;
};

}  // namespace velmora
