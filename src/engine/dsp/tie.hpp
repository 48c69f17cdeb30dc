#pragma once
// The record of a track's tie to its parent track or tracks.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cells.hpp"
#include "engine/dsp/recover.hpp"

namespace velmora {

enum class RecoverCurve : std::uint8_t { Linear = 0, EqualPower = 1 };

struct TieLink {
  std::string parent;
  std::vector<std::string> parents;
  std::optional<float> min_db, rearm_db, hold_ms, fade_ms, saved_volume, linger_ms;
  std::optional<Instant> below_since, last_trigger, last_rearm;
  float target_gain = 0.0f;
  bool retie_on_recover = false;
  bool armed = false;
  bool suspended = false;
  bool cascade = false;
  bool stop_on_mute = false;
  RecoverCurve recover_curve = RecoverCurve::Linear;
  bool gate_scheduler_only = false;
  bool parent_logic_and = false;
  RecoverMode recover = RecoverMode::None;
  std::optional<bool> saved_repeat;
  // Changes with every write of a tie slot, so that a writer working on a
  // copy can tell whether the slot still holds the tie it copied.
  std::uint64_t generation = 0;
};

// A generation no tie written before has had.
inline std::uint64_t next_tie_generation() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace velmora
