#pragma once
// The stereo effect processor interface and the chains a track owns.
#include <cstddef>
#include <memory>
#include <vector>

#include "base/cells.hpp"

namespace velmora {

// One stereo processor. Every instance keeps its own state and wet/dry mix
// and belongs to one chain of one track; it is never shared.
class BusEffect {
 public:
  virtual ~BusEffect() = default;
  // One frame, in place.
  virtual void process(float& left, float& right) = 0;
  // A block of interleaved stereo frames, in place; the same as process() on
  // each frame in order. Override where a processor can do better.
  virtual void process_block(float* lr, std::size_t frames) {
    for (std::size_t i = 0; i < frames; ++i) process(lr[2 * i], lr[2 * i + 1]);
  }
  // A new processor with the same settings and fresh state (renders that must
  // not disturb the audible instance use one).
  virtual std::unique_ptr<BusEffect> fresh_instance() const = 0;

  // Access to the concrete processor.
  BusEffect& as_any() { return *this; }
  const BusEffect& as_any() const { return *this; }
  template <class T>
  T* as() {
    return dynamic_cast<T*>(this);
  }
};

using EffectChain = std::vector<std::unique_ptr<BusEffect>>;
using EffectChainCell = SnapshotCell<EffectChain>;

// Swaps `chain` in whole (an empty chain reads as none). The old chain is
// freed here, on the caller's thread, once the audio thread has let go of it.
inline void publish_chain(Snapshot<EffectChain>& cell, EffectChain chain) {
  if (chain.empty())
    cell.clear();
  else
    cell.publish(std::make_unique<EffectChain>(std::move(chain)));
}

// Fresh instances of every processor of a chain, in order.
inline EffectChain fresh_chain(const EffectChain& chain) {
  EffectChain out;
  out.reserve(chain.size());
  for (const auto& e : chain) out.push_back(e->fresh_instance());
  return out;
}

}  // namespace velmora
