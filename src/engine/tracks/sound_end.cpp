/*
 * Decides when a sound ends, lets another sound start at that frame, and lets effects ring out
 * afterwards. A shared end holds a predicted frame until a final one replaces it; the wrapper
 * source publishes to one such end and may wait on another. Its render goes through up to three
 * stages: silence until the awaited end, the inner source, then the voice run on silence until the
 * tail gate closes. Published frames are on the output clock, while rendering counts source
 * frames, so the wrapper converts between them.
 */
#include "engine/tracks/sound_end.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include "engine/tracks/sources.hpp"

namespace velmora {

// The frame and its final flag share one atomic word, so they change together. After predictions
// of 48000 and 47900, a finish at 47950 stands, and later predictions or finishes are ignored. A
// failed exchange reloads cur, so the test is repeated on the new value.
void SoundEnd::store(std::uint64_t frame, bool final) {
  const std::uint64_t next = (frame & ~kFinal) | (final ? kFinal : 0);
  std::uint64_t cur = state_.load(std::memory_order_acquire);
  // A final end stays; a prediction never overwrites it.
  while ((cur == kNone || (cur & kFinal) == 0) &&
         !state_.compare_exchange_weak(cur, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

void SoundEnd::predict(std::uint64_t frame) { store(frame, false); }
void SoundEnd::finish(std::uint64_t frame) { store(frame, true); }

void SoundEnd::finish_after(double seconds) {
  const std::uint64_t now = clock_ ? clock_->frames() : 0;
  const double later = std::isfinite(seconds) && seconds > 0.0 ? seconds * rate_ : 0.0;
  // The cap keeps the rounding within the integer's range. With the clock at 1000, 0.5 s at 48 kHz
  // ends at 25000; a negative or non-finite time ends now.
  finish(now + static_cast<std::uint64_t>(std::llround(std::min(later, 1e15))));
}

std::optional<std::uint64_t> SoundEnd::frame() const {
  const std::uint64_t v = state_.load(std::memory_order_acquire);
  if (v == kNone) return std::nullopt;
  return v & ~kFinal;
}

bool SoundEnd::finished() const {
  const std::uint64_t v = state_.load(std::memory_order_acquire);
  return v != kNone && (v & kFinal) != 0;
}

std::uint64_t frames_before_start(const SoundEnd& end, std::uint64_t block, std::uint64_t frames) {
  // Read before the frame: if the flag is set, the frame read next is the final one. The other
  // order could pair an old prediction with a newer flag.
  const bool final = end.finished();
  const std::optional<std::uint64_t> start = end.frame();
  if (!start) return frames;
  // A prediction already passed means the earlier sound is still going, so the whole block waits.
  // For a block at 1000 of 512 frames, a start of 1200 gives 200, a final 900 gives 0 and a
  // predicted 900 gives 512.
  if (*start < block) return final ? 0 : frames;
  return std::min(*start - block, frames);
}

// At 48 kHz this gives 4800 quiet frames, a limit of 1440000 and a fade over the last 48000.
TailRule TailRule::at_rate(std::uint32_t rate) {
  const std::uint64_t r = std::max<std::uint32_t>(rate, 1);
  TailRule rule;
  rule.quiet_frames = std::max<std::uint64_t>(r / 10, 1);
  rule.max_frames = r * 30;
  rule.fade_frames = r;
  return rule;
}

// At 48 kHz, frame 1416000 has 24000 left of a 48000 fade, so its gain is 0.5.
float TailRule::gain_at(std::uint64_t k) const {
  if (k >= max_frames) return 0.0f;
  const std::uint64_t left = max_frames - k;
  if (fade_frames == 0 || left >= fade_frames) return 1.0f;
  return static_cast<float>(static_cast<double>(left) / static_cast<double>(fade_frames));
}

// An effect can stay silent for as long as its memory before it sounds again, so that span is
// added: 4800 + 96000 = 100800 frames. The cap stops the sum from wrapping.
std::uint64_t TailGate::quiet_needed() const {
  const std::uint64_t cap = ~std::uint64_t{0} - rule_.quiet_frames;
  return rule_.quiet_frames + std::min(memory_, cap);
}

void TailGate::restart() {
  rung_ = 0;
  quiet_ = 0;
  done_ = false;
}

// Returns how many frames belong to the tail, including the one that closes the gate. The quiet
// run carries over between blocks, and a loud frame resets it; the level is measured after the
// fade.
std::size_t TailGate::take(float* lr, std::size_t frames) {
  if (done_) return 0;
  const std::uint64_t needed = quiet_needed();
  for (std::size_t k = 0; k < frames; ++k) {
    const float g = rule_.gain_at(rung_);
    if (g < 1.0f) {
      lr[2 * k] *= g;
      lr[2 * k + 1] *= g;
    }
    const float peak = std::max(std::fabs(lr[2 * k]), std::fabs(lr[2 * k + 1]));
    ++rung_;
    // A non-finite sample is no sign of a tail still sounding.
    quiet_ = (peak < TailRule::kQuietLevel || !std::isfinite(peak)) ? quiet_ + 1 : 0;
    if (quiet_ >= needed || rung_ >= rule_.max_frames) {
      done_ = true;
      return k + 1;
    }
  }
  return frames;
}

bool voice_has_memory(const VoiceProcessor& voice) { return voice_memory_frames(voice) > 0; }

std::uint64_t voice_memory_frames(const VoiceProcessor& voice) {
  const VoiceHandles& h = voice.handles();
  std::uint64_t longest = 0;
  // The longest single chain counts, not the sum of the three.
  for (const EffectChainCell* cell : {&h.track_effects, &h.bus_effects, &h.master_effects}) {
    if (!*cell || !(*cell)->present()) continue;
    auto chain = (*cell)->read();
    if (chain) longest = std::max(longest, chain_memory_frames(*chain));
  }
  return longest;
}

TrackEndSource::TrackEndSource(std::unique_ptr<audio::Source> inner, VoiceProcessor* voice, const TrackSource* clip,
                               SoundEndPlan plan)
    : inner_(std::move(inner)),
      voice_(voice),
      clip_(clip),
      plan_(std::move(plan)),
      gate_(TailRule::at_rate(inner_->sample_rate())),
      waiting_(plan_.start_at != nullptr) {}

std::uint64_t TrackEndSource::block_frame() const { return plan_.clock ? plan_.clock->frames() : 0; }

// The ratio is source frames per output frame: 44100 Hz at speed 2 into 48000 Hz is 1.8375, so 441
// source frames last 240. The floor on speed avoids a division by zero.
std::uint64_t TrackEndSource::to_output(std::uint64_t source_frames) const {
  const double ratio = plan_.output_rate ? static_cast<double>(inner_->sample_rate()) *
                                               std::max(static_cast<double>(plan_.speed), 1e-6) / plan_.output_rate
                                         : 1.0;
  return static_cast<std::uint64_t>(std::llround(static_cast<double>(source_frames) / ratio));
}

std::size_t TrackEndSource::ring(float* out, std::size_t frames) {
  if (frames == 0) return 0;
  std::memset(out, 0, frames * 2 * sizeof(float));
  voice_process_block(*voice_, out, frames, std::chrono::steady_clock::now());
  gate_.set_memory(voice_memory_frames(*voice_));
  const std::size_t k = gate_.take(out, frames);
  if (gate_.done()) ended_ = true;
  return k;
}

std::size_t TrackEndSource::render(float* out, std::size_t frames) {
  if (ended_) return 0;
  if (ringing_) return ring(out, frames);
  const unsigned ch = inner_->channels();
  std::size_t done = 0;
  if (waiting_) {
    // Silence up to the frame where the sound before this one ends.
    const std::uint64_t block = block_frame();
    const std::uint64_t before = frames_before_start(*plan_.start_at, block, to_output(frames));
    // Turns the wait back into source frames: if 512 of them span 256 output frames, a wait of 64
    // becomes 128 frames of silence.
    const double per_output = before == 0 ? 0.0 : static_cast<double>(frames) / std::max<double>(to_output(frames), 1);
    const std::size_t pad =
        std::min<std::size_t>(frames, static_cast<std::size_t>(std::llround(static_cast<double>(before) * per_output)));
    std::memset(out, 0, pad * ch * sizeof(float));
    if (pad == frames && before > 0) return frames;
    waiting_ = false;
    done = pad;
  }
  // Repeated in each playing block, so a changed clip end is followed; the padding in done pushes
  // the end later.
  if (plan_.publish && clip_) plan_.publish->predict(block_frame() + to_output(done + clip_->samples_left() / 2));
  const std::size_t total = done + inner_->render(out + done * ch, frames - done);
  if (total == frames || !inner_->finished()) return total;
  // Published before the tail, so a waiting sound starts when the clip ends and overlaps the
  // ringing.
  if (plan_.publish) plan_.publish->finish(block_frame() + to_output(total));
  if (plan_.ring_out && voice_ && ch == 2 && voice_has_memory(*voice_)) {
    ringing_ = true;
    // The tail fills the rest of this same block, leaving no gap after the clip.
    return total + ring(out + total * ch, frames - total);
  }
  ended_ = true;
  return total;
}

// The voice and clip are passed as plain pointers and not owned, so they must stay valid while the
// wrapper renders.
std::unique_ptr<audio::Source> with_sound_end(std::unique_ptr<audio::Source> inner, VoiceProcessor* voice,
                                              const TrackSource* clip, SoundEndPlan plan) {
  if (!inner || (!plan.ring_out && !plan.publish && !plan.start_at)) return inner;
  return std::make_unique<TrackEndSource>(std::move(inner), voice, clip, std::move(plan));
}

}  // namespace velmora
