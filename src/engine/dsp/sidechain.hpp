#pragma once
// Sidechain levels and ducking.
//
// A sidechain bus level is one float fed by every track that sends to the bus
// (per frame: level = 0.9 level + 0.1 min((|l| + |r|) / 2, 2)) and read by
// every track ducked by it. Voices run in blocks, so the audio thread also
// keeps, for the block being mixed, the level after each frame: a ducked
// voice processed after the senders reads the level of its own frame k,
// exactly as if every voice had been run one frame at a time (senders first).
//
// A level no sender has fed for kIdleNs (20 ms: every sender stopped, paused
// or gone) steps on frame by frame as if its senders sent silence, so tracks
// ducked by it climb back with their release.
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/cell.hpp"
#include "base/cells.hpp"

namespace velmora {

class SidechainBus {
 public:
  static constexpr std::size_t kTraceFrames = 8192;
  static constexpr std::size_t kMaxSenders = 4;

  explicit SidechainBus(float level = 0.0f);
  SidechainBus(const SidechainBus&) = delete;
  SidechainBus& operator=(const SidechainBus&) = delete;

  // The published level (after the last frame any sender processed).
  float level() const { return level_.load(std::memory_order_relaxed); }
  void set_level(float v) { level_.store(v, std::memory_order_relaxed); }

  // One frame's input to the recurrence.
  static float frame_input(float left, float right) {
    const float x = (std::fabs(left) + std::fabs(right)) * 0.5f;
    return x < 2.0f ? x : 2.0f;
  }
  static float step(float level, float x) { return 0.9f * level + 0.1f * x; }

  static constexpr std::int64_t kNever = INT64_MIN;
  static constexpr std::int64_t kIdleNs = 20'000'000;

  // Audio thread: a sender's block of interleaved stereo frames, as they came
  // from its source. A sender met again starts the next block (round).
  // `end_ns`, the instant just after the block's last frame, marks the bus
  // as fed until then (kNever: no mark). Never allocates.
  void send_block(const void* sender, const float* lr, std::size_t frames, std::int64_t end_ns = kNever);

  // The level a sender left at `at_ns`, as if fed then.
  void set_fed_level(float v, std::int64_t at_ns);

  // A single frame folded in at `now_ns` (the frame-at-a-time path).
  void send_frame(float left, float right, std::int64_t now_ns);

  // The level a ducked voice reads at `t_ns` outside a fresh round: the
  // published level while a sender fed the bus within kIdleNs, else the
  // level stepped on with silence for every frame period (at `rate`) since
  // the bus was last fed or stepped. Audio thread; never allocates.
  float level_at(std::int64_t t_ns, std::uint32_t rate) const;

  // Audio thread: what a ducked voice reads. `seen` is the reader's own
  // marker of the last round it consumed; a round it has not consumed yet
  // gives the level after frame k, anything else the published level.
  struct Reader {
    const SidechainBus* bus = nullptr;
    bool fresh = false;
    std::size_t len = 0;
    float at(std::size_t k) const {
      if (fresh && k < len) return bus->trace_[k];
      return bus->level();
    }
    // The levels after each frame of a fresh round (len of them), else null.
    const float* trace() const { return fresh ? bus->trace_.get() : nullptr; }
    // As at(), with an unfed bus stepped on to frame k's instant.
    float at(std::size_t k, std::int64_t t_ns, std::uint32_t rate) const {
      if (fresh && k < len) return bus->trace_[k];
      return bus->level_at(t_ns, rate);
    }
  };
  Reader reader(std::uint64_t& seen) const;

 private:
  mutable std::atomic<float> level_;
  std::atomic<std::int64_t> sent_ns_{kNever};
  // Up to when the level accounts for time: the last fed frame or the last
  // silent step.
  mutable std::atomic<std::int64_t> fed_ns_{kNever};
  // Audio thread only.
  std::uint64_t round_ = 1;
  float round_start_ = 0.0f;
  std::size_t senders_ = 0;
  const void* sender_ids_[kMaxSenders] = {};
  std::size_t sender_len_[kMaxSenders] = {};
  std::size_t trace_len_ = 0;
  std::unique_ptr<float[]> inputs_;  // kMaxSenders x kTraceFrames
  std::unique_ptr<float[]> trace_;   // kTraceFrames
};

using SidechainLevel = std::shared_ptr<SidechainBus>;

using SidechainMap = std::map<std::string, SidechainLevel>;

// The level of a bus, created at 0 when first asked for.
SidechainLevel sidechain_cell(RwCell<SidechainMap>& levels, const std::string& bus);

// A track's ducking: settings fixed when attached, the running gain and the
// last update instant kept in the record (they outlive any one voice).
struct DuckState {
  static constexpr std::int64_t kNoInstant = INT64_MIN;

  SidechainLevel level;
  float threshold = 0.0f;
  float ratio = 0.0f;
  float attack = 0.001f;   // seconds
  float release = 0.001f;  // seconds
  float min_gain = 0.0f;
  std::atomic<float> current{1.0f};
  std::atomic<std::int64_t> last_update_ns{kNoInstant};  // steady clock

  bool attached() const { return last_update_ns.load(std::memory_order_relaxed) != kNoInstant; }
  std::optional<Instant> last_update() const;
  void set_last_update(std::optional<Instant> t);
};

std::int64_t instant_ns(Instant t);
Instant instant_from_ns(std::int64_t ns);

// A duck record as the duck command sets it: attached now, gain 1; threshold
// and min_gain clamped to 0..1, ratio at least 0, attack and release from
// milliseconds with a floor of 1 ms.
std::unique_ptr<DuckState> make_duck_state(SidechainLevel level, float threshold, float ratio, float attack_ms,
                                           float release_ms, float min_gain, Instant now);

}  // namespace velmora
