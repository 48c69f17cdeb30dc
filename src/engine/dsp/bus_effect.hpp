#pragma once
// The stereo effect processor interface and the chains a track owns.
//
// A processor works on blocks: the voice makes one virtual call per
// processor per block, and the processor runs its per-frame recurrence over
// the block with its state in locals. The per-frame form is that block call
// over one frame, so a block gives exactly the frames that frame-by-frame
// processing gives. Every buffer is sized when the processor is built;
// processing never allocates, locks or frees.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cells.hpp"

namespace velmora {

class BusEffect {
 public:
  virtual ~BusEffect() = default;
  // `frames` interleaved stereo frames in place: the primary call.
  virtual void process_block(float* lr, std::size_t frames) = 0;
  // One frame in place: process_block() over that frame.
  void process(float& left, float& right) {
    float f[2] = {left, right};
    process_block(f, 1);
    left = f[0];
    right = f[1];
  }
  // Back to the state of a fresh build (delay lines and filters silent), in
  // place: no allocation, so the audio thread may call it.
  virtual void reset() {}
  // A new processor with the same settings and fresh state (renders that must
  // not disturb the audible instance use one). Allocates.
  virtual std::unique_ptr<BusEffect> fresh_instance() const = 0;
  // How long, in frames, the processor can stay silent after its input and
  // still have something to give (a delay line's length, the predelay with
  // the longest comb, the last reflection tap, the impulse length, the band
  // envelopes' release); 0 for a processor without memory. A track through
  // one rings out before it ends, and its tail is not over before it has
  // stayed quiet for this long on top of the quiet stretch.
  virtual std::uint64_t memory_frames() const { return 0; }
  // Whether the processor goes on sounding after its input falls silent.
  bool has_memory() const { return memory_frames() > 0; }

  // Access to the concrete processor.
  BusEffect& as_any() { return *this; }
  const BusEffect& as_any() const { return *this; }
  template <class T>
  T* as() {
    return dynamic_cast<T*>(this);
  }
  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

// The usual shape of a processor: `Derived` has an inline
// `void frame(float& l, float& r)` with the per-frame arithmetic and a
// `void reset()`; this gives the block call and fresh instances from them.
template <class Derived>
class FrameEffect : public BusEffect {
 public:
  void process_block(float* lr, std::size_t frames) final {
    Derived& d = static_cast<Derived&>(*this);
    for (std::size_t i = 0; i < frames; ++i) d.frame(lr[2 * i], lr[2 * i + 1]);
  }
  std::unique_ptr<BusEffect> fresh_instance() const override {
    auto p = std::make_unique<Derived>(static_cast<const Derived&>(*this));
    p->reset();
    return p;
  }
};

// Processors are held shared so that a chain published with one more
// processor keeps running the instances of the chain it replaces (the old
// and new snapshot hold the same objects; only the audio thread runs them).
using EffectChain = std::vector<std::shared_ptr<BusEffect>>;
using EffectChainCell = SnapshotCell<EffectChain>;

// Runs every processor of the chain over the block in order. A sample that
// leaves the chain non-finite becomes 0, and then every processor of the
// chain resets its state in place, so one bad value cannot keep a feedback
// line ringing with NaN. Audio thread.
inline void run_effect_chain(const EffectChain& chain, float* lr, std::size_t frames) {
  for (auto& e : chain) e->process_block(lr, frames);
  bool bad = false;
  for (std::size_t i = 0; i < 2 * frames; ++i) {
    if (!std::isfinite(lr[i])) {
      lr[i] = 0.0f;
      bad = true;
    }
  }
  if (bad)
    for (auto& e : chain) e->reset();
}

// Whether any processor of the chain has memory. Audio thread safe.
inline bool chain_has_memory(const EffectChain& chain) {
  for (const auto& e : chain)
    if (e && e->has_memory()) return true;
  return false;
}

// The longest memory of the chain's processors, in frames. Audio thread safe.
inline std::uint64_t chain_memory_frames(const EffectChain& chain) {
  std::uint64_t longest = 0;
  for (const auto& e : chain)
    if (e && e->memory_frames() > longest) longest = e->memory_frames();
  return longest;
}

// Swaps `chain` in whole (an empty chain reads as none). The old chain is
// freed here, on the caller's thread, once the audio thread has let go of it.
inline void publish_chain(Snapshot<EffectChain>& cell, EffectChain chain) {
  if (chain.empty())
    cell.clear();
  else
    cell.publish(std::make_unique<EffectChain>(std::move(chain)));
}

// Publishes the chain with `effect` appended, keeping the running
// processors. Concurrent appends to one cell all land (the edit is one step
// among the cell's writers). Never on the audio thread.
inline void append_to_chain(Snapshot<EffectChain>& cell, std::shared_ptr<BusEffect> effect) {
  cell.edit([&](const EffectChain* current) {
    auto next = std::make_unique<EffectChain>();
    if (current) *next = *current;
    next->push_back(std::move(effect));
    return next;
  });
}

// Fresh instances of every processor of a chain, in order.
inline EffectChain fresh_chain(const EffectChain& chain) {
  EffectChain out;
  out.reserve(chain.size());
  for (const auto& e : chain) out.push_back(e->fresh_instance());
  return out;
}

}  // namespace velmora
