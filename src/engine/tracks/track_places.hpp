#pragma once
// The engine-wide limit on tracks at once. Every track in the map (playing,
// paused or ringing its tail) and every rapid shot that sounds holds a
// place, taken before anything of it is built and given back when the last
// holder drops it. Places are taken with one atomic step, as a memory charge
// is, so parallel requests cannot all pass one check; a take that would pass
// the limit is refused whole.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "base/request_limits.hpp"
#include "base/result.hpp"

namespace velmora {

// The default limit: the entry cap of one request.
inline constexpr std::uint64_t kDefaultMaxTracks = kMaxRequestEntries;

class TrackPlace;
using SharedTrackPlace = std::shared_ptr<const TrackPlace>;

class TrackPlaces {
 public:
  explicit TrackPlaces(std::uint64_t limit = kDefaultMaxTracks);

  void set_limit(std::uint64_t n) { state_->limit.store(n); }
  std::uint64_t limit() const { return state_->limit.load(); }
  std::uint64_t used() const { return state_->used.load(); }

  // Takes `n` places, or refuses with "Error: too many tracks ({used + n};
  // limit {limit})" and takes none.
  Result<TrackPlace> take(std::uint64_t n) const;
  // One place, shared by the handles of what holds it.
  Result<SharedTrackPlace> take_shared() const;

  struct State {
    std::atomic<std::uint64_t> limit{kDefaultMaxTracks};
    std::atomic<std::uint64_t> used{0};
  };

 private:
  std::shared_ptr<State> state_;
};

// Places taken from the limit, given back when dropped (on any thread: the
// release is one atomic subtraction).
class TrackPlace {
 public:
  TrackPlace() = default;
  TrackPlace(std::shared_ptr<TrackPlaces::State> state, std::uint64_t count)
      : state_(std::move(state)), count_(count) {}
  TrackPlace(TrackPlace&& o) noexcept : state_(std::move(o.state_)), count_(std::exchange(o.count_, 0)) {}
  TrackPlace& operator=(TrackPlace&& o) noexcept {
    if (this != &o) {
      release();
      state_ = std::move(o.state_);
      count_ = std::exchange(o.count_, 0);
    }
    return *this;
  }
  TrackPlace(const TrackPlace&) = delete;
  TrackPlace& operator=(const TrackPlace&) = delete;
  ~TrackPlace() { release(); }

  std::uint64_t count() const { return count_; }
  // One of these places as a shared place of its own; null when none is left.
  SharedTrackPlace split_one();

 private:
  void release();
  std::shared_ptr<TrackPlaces::State> state_;
  std::uint64_t count_ = 0;
};

// "Error: too many tracks ({would_be}; limit {limit})"
std::string too_many_tracks_error(std::uint64_t would_be, std::uint64_t limit);

}  // namespace velmora
