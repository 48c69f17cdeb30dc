/*
 * Counts places in one state that the limiter and every place share by pointer, so a place can
 * still be given back after its limiter is gone.
 */
#include "engine/tracks/track_places.hpp"

#include <limits>

namespace velmora {

TrackPlaces::TrackPlaces(std::uint64_t limit) : state_(std::make_shared<State>()) { state_->limit.store(limit); }

Result<TrackPlace> TrackPlaces::take(std::uint64_t n) const {
  const std::uint64_t limit = state_->limit.load();
  std::uint64_t used = state_->used.load();
  for (;;) {
    // Testing n against the limit first keeps limit - n from wrapping. With limit 10, 8 used and n
    // = 3, 8 > 7 refuses.
    if (n > limit || used > limit - n) {
      const std::uint64_t would_be =
          n > std::numeric_limits<std::uint64_t>::max() - used ? std::numeric_limits<std::uint64_t>::max() : used + n;
      return err(too_many_tracks_error(would_be, limit));
    }
    // A failed exchange reloads `used`, so the next round checks the limit against the fresh
    // count.
    if (state_->used.compare_exchange_weak(used, used + n)) break;
  }
  return TrackPlace(state_, n);
}

Result<SharedTrackPlace> TrackPlaces::take_shared() const {
  Result<TrackPlace> one = take(1);
  if (!one) return err(one.error());
  return std::make_shared<const TrackPlace>(std::move(one.value()));
}

SharedTrackPlace TrackPlace::split_one() {
  if (count_ == 0) return nullptr;
  // The place changes owner here, so the shared `used` count stays as it is.
  --count_;
  return std::make_shared<const TrackPlace>(TrackPlace(state_, 1));
}

void TrackPlace::release() {
  if (state_ && count_) state_->used.fetch_sub(count_);
  count_ = 0;
  state_.reset();
}

std::string too_many_tracks_error(std::uint64_t would_be, std::uint64_t limit) {
  return "Error: too many tracks (" + std::to_string(would_be) + "; limit " + std::to_string(limit) + ")";
}

}  // namespace velmora
