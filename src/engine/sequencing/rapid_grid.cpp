/*
 * Places shots on two time scales at once: the clock instants at which they are due and the output
 * frames at which they sound. The delay and skip functions keep a schedule of due instants moving,
 * and a group's anchor ties one such instant to one frame so that later instants convert by plain
 * arithmetic. The resulting frame becomes the target of a source, which turns the distance to it
 * into silence on its first render.
 */
#include "engine/sequencing/rapid_grid.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/duration.hpp"

namespace velmora {

std::chrono::nanoseconds rapid_delay(float seconds) {
  const std::chrono::nanoseconds d = seconds_to_duration(static_cast<double>(seconds));
  return std::max<std::chrono::nanoseconds>(d, kRapidMinDelay);
}

std::chrono::nanoseconds rapid_sleep_slice(Instant now, Instant wake) {
  // Zero tells the scheduler's sleep loop that the instant has come, so a positive slice must be
  // returned until then.
  if (wake <= now) return std::chrono::nanoseconds::zero();
  return std::min<std::chrono::nanoseconds>(wake - now, kRapidSleepSlice);
}

std::size_t rapid_skip_missed(Instant& due, std::chrono::nanoseconds step, Instant now) {
  if (step <= std::chrono::nanoseconds::zero() || now <= due) return 0;
  const auto behind = now - due;
  if (behind <= step) return 0;
  // Keep the last grid point that is at most one step behind.
  const auto n = static_cast<std::size_t>((behind - step).count() / step.count()) + 1;
  // With a step of 100 ms and `due` 350 ms back, n is 250 / 100 + 1 = 3, leaving `due` 50 ms
  // behind and still on the grid.
  due += step * static_cast<std::int64_t>(n);
  return n;
}

bool rapid_tie_holds_back(const std::optional<TieLink>& tie, Instant now) {
  if (!tie) return false;
  if (tie->suspended) return true;
  if (tie->last_rearm && tie->linger_ms) {
    const double since_ms =
        *tie->last_rearm > now ? 0.0 : std::chrono::duration<double, std::milli>(now - *tie->last_rearm).count();
    return since_ms < static_cast<double>(*tie->linger_ms);
  }
  return false;
}

bool GridAnchor::try_set(std::int64_t at_ns, std::uint64_t frame) {
  int expected = 0;
  // Claiming state 1 first keeps a second writer off the pair; readers get nothing until the
  // release store of 2 publishes both values.
  if (!state_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
  at_ns_.store(at_ns, std::memory_order_relaxed);
  frame_.store(frame, std::memory_order_relaxed);
  state_.store(2, std::memory_order_release);
  return true;
}

std::optional<GridAnchor::Point> GridAnchor::get() const {
  if (state_.load(std::memory_order_acquire) != 2) return std::nullopt;
  return Point{at_ns_.load(std::memory_order_relaxed), frame_.load(std::memory_order_relaxed)};
}

std::uint64_t grid_frame(GridAnchor::Point anchor, std::int64_t due_ns, std::uint32_t rate) {
  // An anchor of frame 48000 at 1 s puts an instant of 1.25 s at 48000 + 12000 = 60000, at rate
  // 48000.
  const long double offset = (static_cast<long double>(due_ns) - static_cast<long double>(anchor.at_ns)) * rate / 1e9L;
  const long double f = static_cast<long double>(anchor.frame) + std::round(offset);
  if (!(f > 0.0L)) return 0;
  // Just under 2^64: casting a larger value to the integer would be undefined.
  if (f >= 1.8e19L) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

std::optional<std::uint64_t> rapid_due_frame(GridAnchor& anchor, const audio::RenderClock& clock, std::int64_t due_ns,
                                             std::uint32_t rate, std::uint64_t ahead, std::chrono::nanoseconds behind) {
  const std::optional<audio::RenderClock::Reading> now = clock.read();
  if (!now) return std::nullopt;
  const std::uint64_t by_clock = grid_frame(GridAnchor::Point{now->at_ns, now->frames}, due_ns, rate);
  if (std::optional<GridAnchor::Point> a = anchor.get()) {
    const std::uint64_t by_anchor = grid_frame(*a, due_ns, rate);
    const double behind_frames = static_cast<double>(behind.count()) * rate / 1e9;
    const bool in_time = by_anchor > now->frames + ahead;
    // Shots placed through one anchor keep their exact spacing, whereas each clock reading could
    // shift them.
    const bool near = static_cast<double>(by_anchor) <= static_cast<double>(by_clock) + behind_frames;
    if (in_time && near) return by_anchor;
    // The output got ahead of the grid (its shots would all start late) or
    // fell far behind it: take the grid up again from the mixer's clock.
    anchor.reset();
  }
  // Also reached when no anchor was set yet.
  anchor.try_set(due_ns, by_clock);
  return by_clock;
}

OnsetSource::OnsetSource(std::unique_ptr<audio::Source> inner, std::shared_ptr<const audio::RenderClock> clock,
                         std::optional<std::uint64_t> target_frame, double ratio, SharedGridAnchor anchor,
                         std::int64_t due_ns)
    : inner_(std::move(inner)),
      clock_(std::move(clock)),
      target_(target_frame),
      ratio_(ratio > 0.0 && std::isfinite(ratio) ? ratio : 1.0),
      anchor_(std::move(anchor)),
      due_ns_(due_ns) {}

std::optional<std::uint64_t> OnsetSource::onset_frame() const {
  const std::uint64_t v = onset_.load(std::memory_order_acquire);
  if (v == ~std::uint64_t{0}) return std::nullopt;
  return v;
}

std::size_t OnsetSource::render(float* out, std::size_t frames) {
  if (!started_) {
    started_ = true;
    const std::uint64_t block = clock_ ? clock_->frames() : 0;
    std::uint64_t onset = block;
    // Silence is counted in source frames: 300 output frames ahead at ratio 0.5 give 150. A target
    // already reached leaves no padding.
    if (target_ && *target_ > block) {
      onset = *target_;
      pad_ = static_cast<std::uint64_t>(std::llround(static_cast<double>(*target_ - block) * ratio_));
    }
    onset_.store(onset, std::memory_order_release);
    // Pairs the due instant with the frame really used, so later shots are spaced from this onset.
    if (anchor_ && !target_) anchor_->try_set(due_ns_, onset);
  }
  const unsigned ch = inner_->channels();
  std::size_t done = 0;
  if (pad_ > 0) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(pad_, frames));
    std::memset(out, 0, n * ch * sizeof(float));
    pad_ -= n;
    done = n;
    if (done == frames) return done;
  }
  // The shot may begin inside a block, right after the last silent frame.
  return done + inner_->render(out + done * ch, frames - done);
}

}  // namespace velmora
