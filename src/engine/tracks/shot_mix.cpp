/*
 * Plays many sounds through one voice, passing them between threads by two lock-free lists. A
 * control thread pushes a sound into the inbox; the mix takes the list at the start of a render,
 * sums the sounds chunk by chunk, runs the voice over the sum and retires what is over to the
 * second list, which a later reclaim frees. Sounds of another rate are wrapped in an interpolating
 * adapter before the push. The inbox's attached flag tells the control side when a new mix is
 * needed.
 */
#include "engine/tracks/shot_mix.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/reversed_list.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// ------------------------------------------------------------------ inbox

void ShotInbox::push_node(std::atomic<Node*>& list, Node* n) {
  // A failed exchange reloads head, so the link is set again before the next try. The release
  // order makes the node's contents visible to the thread that takes the list with acquire.
  Node* head = list.load(std::memory_order_relaxed);
  do {
    n->next = head;
  } while (!list.compare_exchange_weak(head, n, std::memory_order_release, std::memory_order_relaxed));
}

void ShotInbox::free_list(Node* n) {
  while (n) {
    Node* next = n->next;
    delete n;
    n = next;
  }
}

ShotInbox::~ShotInbox() {
  free_list(incoming_.exchange(nullptr));
  free_list(done_.exchange(nullptr));
}

void ShotInbox::push(std::unique_ptr<audio::Source> sound, Atomic<bool> withdrawn) {
  if (!sound) return;
  auto* n = new Node{std::move(sound), std::move(withdrawn), nullptr};
  // Counted before the node is published: otherwise the mix could retire it first and take the
  // unsigned count below zero, or see a count of 0 and end with the sound still waiting.
  sounding_.fetch_add(1, std::memory_order_acq_rel);
  handed_.fetch_add(1, std::memory_order_acq_rel);
  push_node(incoming_, n);
}

void ShotInbox::reclaim() { free_list(done_.exchange(nullptr, std::memory_order_acquire)); }

ShotInbox::Node* ShotInbox::take_incoming() {
  // The list is a stack, newest first; reversing it restores the order of the pushes, which
  // admit() relies on to drop the oldest.
  return reversed_list(incoming_.exchange(nullptr, std::memory_order_acquire));
}

void ShotInbox::retire(Node* n) {
  sounding_.fetch_sub(1, std::memory_order_acq_rel);
  push_node(done_, n);
}

// -------------------------------------------------------------------- mix

ShotMix::ShotMix(std::shared_ptr<ShotInbox> inbox, std::unique_ptr<VoiceProcessor> voice, std::uint32_t rate,
                 bool ring_out, std::size_t max_sounds)
    : inbox_(std::move(inbox)),
      voice_(voice ? std::move(voice) : voice_processor_new(standalone_voice_handles())),
      rate_(std::max<std::uint32_t>(rate, 1)),
      ring_out_(ring_out),
      max_(std::max<std::size_t>(max_sounds, 1)),
      scratch_(2 * kChunk),
      gate_(TailRule::at_rate(rate_)) {
  // Reserved here so that push_back on the audio thread stays within capacity; admit() makes room
  // before it would exceed max_.
  shots_.reserve(max_);
  inbox_->attached_.store(true, std::memory_order_release);
}

ShotMix::~ShotMix() {
  // Dropped off the audio thread (the mixer's reclaimer): the sounds still
  // held go with it.
  inbox_->attached_.store(false, std::memory_order_release);
  // Sounds not yet admitted are not in this list; they stay in the inbox, whose destructor frees
  // them.
  for (ShotInbox::Node* n : shots_) {
    inbox_->sounding_.fetch_sub(1, std::memory_order_acq_rel);
    delete n;
  }
}

void ShotMix::admit() {
  ShotInbox::Node* n = inbox_->take_incoming();
  while (n) {
    ShotInbox::Node* next = n->next;
    n->next = nullptr;
    // With max_ at 2 and A, B playing, a new C retires A and leaves B, C. max_ is at least 1, so
    // front() has an element here.
    if (shots_.size() >= max_) {
      // The oldest sound makes room; the chains (and their tail) go on.
      inbox_->retire(shots_.front());
      shots_.erase(shots_.begin());
    }
    shots_.push_back(n);
    n = next;
  }
}

// Compacts the list in place: kept never passes i, so survivors slide forward in age order and the
// final resize only shrinks. The caller passes at most kChunk frames, which is what scratch_ holds
// in stereo.
bool ShotMix::mix_chunk(float* lr, std::size_t frames) {
  bool any = false;
  std::size_t kept = 0;
  for (std::size_t i = 0; i < shots_.size(); ++i) {
    ShotInbox::Node* n = shots_[i];
    audio::Source& s = *n->source;
    // Read once per chunk, so a withdrawal takes effect within 256 frames, about 5.3 ms at 48 kHz.
    bool over = n->withdrawn && n->withdrawn->load(std::memory_order_acquire);
    if (!over) {
      const unsigned ch = s.channels();
      std::size_t got = 0;
      if (ch == 2 || ch == 1) {
        got = s.render(scratch_.data(), frames);
        if (ch == 2) {
          for (std::size_t k = 0; k < 2 * got; ++k) lr[k] += scratch_[k];
        } else {
          for (std::size_t k = 0; k < got; ++k) {
            lr[2 * k] += scratch_[k];
            lr[2 * k + 1] += scratch_[k];
          }
        }
      }
      if (got > 0) any = true;
      // A short read alone does not end a sound; the source must also report that it finished. One
      // that ends exactly on a chunk boundary is retired in the next chunk.
      over = got < frames && s.finished();
      if (ch != 2 && ch != 1) over = true;
    }
    if (over)
      inbox_->retire(n);
    else
      shots_[kept++] = n;
  }
  shots_.resize(kept);
  return any;
}

std::size_t ShotMix::render(float* out, std::size_t frames) {
  if (ended_) return 0;
  admit();
  const Instant now = std::chrono::steady_clock::now();
  std::size_t done = 0;
  while (done < frames) {
    const std::size_t n = std::min(kChunk, frames - done);
    float* f = out + 2 * done;
    std::memset(f, 0, n * 2 * sizeof(float));
    const bool had = !shots_.empty();
    const bool any = had && mix_chunk(f, n);
    const Instant at = frame_instant(now, done, rate_);
    // The chunk in which the last sound ends still passes here, so its final frames reach the
    // voice. The gate restarts each time, so the tail is measured from the end of the latest
    // sound.
    if (had || any) {
      voice_process_block(*voice_, f, n, at);
      gate_.restart();
      ringing_ = ring_out_ && voice_has_memory(*voice_);
    } else if (ringing_) {
      // The chains on silence, until their output has died away.
      voice_process_block(*voice_, f, n, at);
      // Read again for each chunk of the tail, since the chains' memory may change while they
      // ring.
      gate_.set_memory(voice_memory_frames(*voice_));
      const std::size_t k = gate_.take(f, n);
      if (gate_.done()) {
        ringing_ = false;
        // The gate kept k frames; the rest of the chunk is cleared so the output stops where the
        // tail does.
        std::memset(f + 2 * k, 0, (n - k) * 2 * sizeof(float));
        voice_->handles().peak->store(0.0f, std::memory_order_relaxed);
      }
    } else {
      voice_->handles().peak->store(0.0f, std::memory_order_relaxed);
    }
    done += n;
    // Closed with nothing left to play or ring: the mix ends here.
    if (shots_.empty() && !ringing_ && !inbox_->open() && inbox_->sounding() == 0) {
      ended_ = true;
      inbox_->attached_.store(false, std::memory_order_release);
      return done;
    }
  }
  return done;
}

// --------------------------------------------------------- rate adapter

namespace {

// Interpolates between two neighbouring input frames, a_ and b_, with t_ as the position between
// them. From 44100 to 48000 Hz, t_ grows by 0.91875 per output frame; from 96000 to 48000 it grows
// by 2, so two input frames are consumed each time. Mono input comes out as stereo.
class RateAdapter final : public audio::Source {
 public:
  RateAdapter(std::unique_ptr<audio::Source> inner, std::uint32_t rate)
      : inner_(std::move(inner)),
        rate_(std::max<std::uint32_t>(rate, 1)),
        step_(static_cast<double>(std::max(inner_->sample_rate(), 1u)) / rate_),
        buf_(2 * kBuf) {}

  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return rate_; }
  bool finished() const override { return ended_; }

  std::size_t render(float* out, std::size_t frames) override {
    if (!primed_) {
      primed_ = true;
      if (!next(a_) || !next(b_)) {
        ended_ = true;
        return 0;
      }
    }
    std::size_t k = 0;
    for (; k < frames; ++k) {
      if (ended_) break;
      const float t = static_cast<float>(t_);
      out[2 * k] = a_[0] + (b_[0] - a_[0]) * t;
      out[2 * k + 1] = a_[1] + (b_[1] - a_[1]) * t;
      t_ += step_;
      while (t_ >= 1.0) {
        t_ -= 1.0;
        a_[0] = b_[0];
        a_[1] = b_[1];
        if (!next(b_)) {
          // This leaves the inner loop only; the frame just written is still counted before the
          // outer loop sees the flag.
          ended_ = true;
          break;
        }
      }
    }
    return k;
  }

 private:
  static constexpr std::size_t kBuf = 256;
  // The next input frame; false once the input has ended.
  bool next(float* f) {
    if (pos_ == len_) {
      if (dry_) return false;
      const unsigned ch = inner_->channels();
      // The buffer holds 512 floats: 512 mono frames or 256 stereo ones. Other channel counts ask
      // for nothing and so end the input.
      const std::size_t want = ch == 1 ? 2 * kBuf : (ch == 2 ? kBuf : 0);
      // The clip sources a mix plays end when they give short.
      len_ = want ? inner_->render(buf_.data(), want) : 0;
      pos_ = 0;
      mono_ = ch == 1;
      if (len_ < want) dry_ = true;
      if (len_ == 0) return false;
    }
    if (mono_) {
      f[0] = f[1] = buf_[pos_];
    } else {
      f[0] = buf_[2 * pos_];
      f[1] = buf_[2 * pos_ + 1];
    }
    ++pos_;
    return true;
  }

  std::unique_ptr<audio::Source> inner_;
  std::uint32_t rate_;
  double step_;
  std::vector<float> buf_;
  std::size_t pos_ = 0, len_ = 0;
  bool mono_ = false, dry_ = false, primed_ = false, ended_ = false;
  double t_ = 0.0;
  float a_[2] = {0, 0}, b_[2] = {0, 0};
};

}  // namespace

std::unique_ptr<audio::Source> at_rate(std::unique_ptr<audio::Source> inner, std::uint32_t rate) {
  if (!inner || inner->sample_rate() == rate) return inner;
  return std::make_unique<RateAdapter>(std::move(inner), rate);
}

// ------------------------------------------------------------- the track

std::unique_ptr<VoiceProcessor> neutral_voice() { return voice_processor_new(standalone_voice_handles()); }

std::shared_ptr<ShotInbox> live_shot_inbox(const TrackContext& e, const Track& t,
                                           std::unique_ptr<VoiceProcessor> voice) {
  if (!t.sink) return nullptr;
  return t.shots->write([&](std::shared_ptr<ShotInbox>& inbox) {
    // An inbox is reused only while its mix is attached and the sink is not stopped; in that case
    // a voice passed in goes unused.
    if (inbox && inbox->attached() && !t.sink->is_stopped()) return inbox;
    // None yet, or its mix ended or was stopped: a new one on the sink (an
    // append to a stopped sink clears the stop).
    if (inbox) inbox->reclaim();
    inbox = std::make_shared<ShotInbox>();
    t.sink->append(std::make_unique<ShotMix>(inbox, voice ? std::move(voice) : track_voice(t, e), t.sample_rate));
    return inbox;
  });
}

bool play_through_mix(const TrackContext& e, const Track& t, std::unique_ptr<audio::Source> sound,
                      Atomic<bool> withdrawn, std::unique_ptr<VoiceProcessor> voice) {
  std::shared_ptr<ShotInbox> inbox = live_shot_inbox(e, t, std::move(voice));
  if (!inbox || !sound) return false;
  // Finished sounds are freed here, on the caller's thread, so they do not pile up between plays.
  inbox->reclaim();
  inbox->push(at_rate(std::move(sound), std::max<std::uint32_t>(t.sample_rate, 1)), std::move(withdrawn));
  return true;
}

}  // namespace velmora
