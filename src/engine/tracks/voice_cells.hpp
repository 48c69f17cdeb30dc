#pragma once
// The cells of a track that its idle voice reads every block, in one
// allocation: the voice's bypass test touches a few neighbouring cache lines
// a block instead of one line per cell, wherever the heap put each.
//
// The track's (and a standalone voice's) Atomic, SnapshotCell and SeqCell
// members for these point into the block (aliasing shared pointers, which
// share its ownership), so every handle still reads and writes the same
// cell as before; a member replaced by a cell of its own simply stops
// pointing here. The atomics come first, then the snapshots (their value
// pointer leads each) and the sequence locks (their sequence leads each),
// in the order the bypass test reads them. The block is not over-aligned:
// an aligned allocation per track measured slower than the plain one.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/cells.hpp"
#include "engine/dsp/bus.hpp"
#include "engine/dsp/bus_effect.hpp"
#include "engine/dsp/modulation.hpp"
#include "engine/dsp/occlusion.hpp"
#include "engine/dsp/sidechain.hpp"

namespace velmora {

struct VoiceCells {
  std::atomic<float> gain{1.0f};
  std::atomic<float> pan{0.0f};
  std::atomic<std::uint8_t> spatial_mode{0};
  std::atomic<float> air_absorption{0.0f};
  std::atomic<float> occlusion{0.0f};
  std::atomic<std::uint32_t> output_rate{48000};
  std::atomic<float> peak{0.0f};
  Snapshot<EffectChain> track_effects;
  Snapshot<EffectChain> bus_effects;
  Snapshot<EffectChain> master_effects;
  Snapshot<SidechainLevel> sidechain_send;
  Snapshot<DuckState> duck;
  Snapshot<std::shared_ptr<Bus>> bus;
  SeqLock<std::optional<LfoState>> pan_lfo;
  SeqLock<TremoloState> tremolo;
  SeqLock<Vec3> position{Vec3{0, 0, 0}};
};

inline std::shared_ptr<VoiceCells> make_voice_cells() { return std::make_shared<VoiceCells>(); }

// The cell `member` of `block`, sharing the block's ownership.
template <class T>
std::shared_ptr<T> cell_in(const std::shared_ptr<VoiceCells>& block, T VoiceCells::*member) {
  return std::shared_ptr<T>(block, &((*block).*member));
}

}  // namespace velmora
