/*
 * Tracks how loud the senders of a sidechain bus are and serves that level to the voices ducked by
 * it. send_block() folds a block into the level and records the value after each frame; reader()
 * offers that record once per round, and other reads get the published level or, through
 * level_at(), one that decays once the senders go quiet. Within a block the senders must therefore
 * run before the ducked voices. The rest creates buses by name and prepares a track's ducking
 * settings.
 */
#include "engine/dsp/sidechain.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

// Both buffers are allocated here so that send_block() need not, and they start uninitialised: the
// lengths, 0 at first, keep unwritten samples from being read.
SidechainBus::SidechainBus(float level)
    : level_(level), inputs_(new float[kMaxSenders * kTraceFrames]), trace_(new float[kTraceFrames]) {}

void SidechainBus::set_fed_level(float v, std::int64_t at_ns) {
  set_level(v);
  sent_ns_.store(at_ns, std::memory_order_relaxed);
  fed_ns_.store(at_ns, std::memory_order_relaxed);
}

void SidechainBus::send_frame(float left, float right, std::int64_t now_ns) {
  set_level(step(level(), frame_input(left, right)));
  sent_ns_.store(now_ns, std::memory_order_relaxed);
  fed_ns_.store(now_ns, std::memory_order_relaxed);
}

float SidechainBus::level_at(std::int64_t t_ns, std::uint32_t rate) const {
  const std::int64_t sent = sent_ns_.load(std::memory_order_relaxed);
  // kNever is tested first because subtracting INT64_MIN from a time would overflow.
  if (sent != kNever && t_ns - sent < kIdleNs) return level();
  const std::int64_t fed = fed_ns_.load(std::memory_order_relaxed);
  if (fed == kNever) {
    // Nothing fed it yet: silence counts from now.
    fed_ns_.store(t_ns, std::memory_order_relaxed);
    return level();
  }
  // A second voice asking for the same instant stops here, so the decay is applied once.
  if (t_ns <= fed) return level();
  const std::int64_t period = 1'000'000'000 / std::max<std::int64_t>(rate, 1);
  // At 48000 Hz a period is 20833 ns, so the first read past the 20 ms idle window already spans
  // 960 steps and goes directly to 0.
  const std::int64_t steps = (t_ns - fed) / std::max<std::int64_t>(period, 1);
  if (steps <= 0) return level();
  float l = level();
  // 0.9^400 is below 1e-18: the level has reached silence.
  if (steps > 400) {
    l = 0.0f;
  } else {
    for (std::int64_t i = 0; i < steps; ++i) l = step(l, 0.0f);
  }
  level_.store(l, std::memory_order_relaxed);
  // Advances by whole periods only, leaving the remainder to count towards the next read.
  fed_ns_.store(fed + steps * period, std::memory_order_relaxed);
  return l;
}

void SidechainBus::send_block(const void* sender, const float* lr, std::size_t n, std::int64_t end_ns) {
  if (end_ns != kNever) {
    sent_ns_.store(end_ns, std::memory_order_relaxed);
    fed_ns_.store(end_ns, std::memory_order_relaxed);
  }
  if (n > kTraceFrames) {
    // Larger than the record holds: fold straight into the level and drop
    // the round so no reader takes a stale per-frame value.
    float l = level();
    for (std::size_t k = 0; k < n; ++k) l = step(l, frame_input(lr[2 * k], lr[2 * k + 1]));
    set_level(l);
    ++round_;
    senders_ = 0;
    trace_len_ = 0;
    return;
  }
  bool seen = false;
  for (std::size_t j = 0; j < senders_; ++j) seen = seen || sender_ids_[j] == sender;
  // A sender met before means a new block has begun; a fifth sender also forces a new round, as no
  // row is left for it. The new round starts from the level the last one published.
  if (seen || senders_ == kMaxSenders) {
    ++round_;
    round_start_ = level();
    senders_ = 0;
  } else if (senders_ == 0) {
    round_start_ = level();
  }
  const std::size_t j = senders_++;
  sender_ids_[j] = sender;
  sender_len_[j] = n;
  float* x = inputs_.get() + j * kTraceFrames;
  for (std::size_t k = 0; k < n; ++k) x[k] = frame_input(lr[2 * k], lr[2 * k + 1]);
  // Replay the block frame by frame, every sender of the round in order.
  std::size_t len = 0;
  for (std::size_t s = 0; s < senders_; ++s) len = std::max(len, sender_len_[s]);
  // Restarting from round_start_ interleaves a late sender with the earlier ones: from 0, with
  // inputs of 1 from two senders, frame 0 goes to 0.1 and then 0.19.
  float l = round_start_;
  for (std::size_t k = 0; k < len; ++k) {
    for (std::size_t s = 0; s < senders_; ++s)
      if (k < sender_len_[s]) l = step(l, inputs_[s * kTraceFrames + k]);
    trace_[k] = l;
  }
  trace_len_ = len;
  set_level(l);
}

SidechainBus::Reader SidechainBus::reader(std::uint64_t& seen) const {
  Reader r;
  r.bus = this;
  r.fresh = seen != round_ && trace_len_ > 0;
  r.len = trace_len_;
  // The round counts as consumed from here, so a second call in the same round yields the
  // published level.
  seen = round_;
  return r;
}

SidechainLevel sidechain_cell(RwCell<SidechainMap>& levels, const std::string& bus) {
  if (auto found = levels.read([&](const SidechainMap& m) -> SidechainLevel {
        auto it = m.find(bus);
        return it == m.end() ? nullptr : it->second;
      }))
    return found;
  return levels.write([&](SidechainMap& m) {
    auto& slot = m[bus];
    // Tested again because another caller may have made the bus after the read above missed it.
    if (!slot) slot = std::make_shared<SidechainBus>(0.0f);
    return slot;
  });
}

std::int64_t instant_ns(Instant t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
Instant instant_from_ns(std::int64_t ns) { return Instant(std::chrono::nanoseconds(ns)); }

std::optional<Instant> DuckState::last_update() const {
  const auto ns = last_update_ns.load(std::memory_order_relaxed);
  if (ns == kNoInstant) return std::nullopt;
  return instant_from_ns(ns);
}
void DuckState::set_last_update(std::optional<Instant> t) {
  last_update_ns.store(t ? instant_ns(*t) : kNoInstant, std::memory_order_relaxed);
}

std::unique_ptr<DuckState> make_duck_state(SidechainLevel level, float threshold, float ratio, float attack_ms,
                                           float release_ms, float min_gain, Instant now) {
  // std::clamp would let NaN through, so it is turned into 0 first.
  auto clamp01 = [](float v) { return std::isnan(v) ? 0.0f : std::clamp(v, 0.0f, 1.0f); };
  auto secs = [](float ms) {
    const float s = ms / 1000.0f;
    return std::isnan(s) ? 0.001f : std::max(s, 0.001f);
  };
  auto d = std::make_unique<DuckState>();
  d->level = std::move(level);
  d->threshold = clamp01(threshold);
  d->ratio = std::isnan(ratio) ? 0.0f : std::max(ratio, 0.0f);
  d->attack = secs(attack_ms);
  d->release = secs(release_ms);
  d->min_gain = clamp01(min_gain);
  d->current.store(1.0f);
  d->set_last_update(now);
  return d;
}

}  // namespace velmora
