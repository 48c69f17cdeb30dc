#pragma once
// Many sounds of one track through one voice: a rapid group's shots and a
// repeating track's plays.
//
// Every sound of such a track is a plain clip source (no shaping of its
// own); the track's main sink plays one ShotMix, which sums the sounds that
// are playing, block by block, and runs the track's voice (its chains
// included) once over the sum. So an effect with memory hears every sound
// once, overlapping sounds included, and rings on after the last one, under
// the sounds that follow, by the tail rule of a one-shot (TailGate). The mix
// plays silence between sounds while its inbox is open; closed, it ends once
// its last sound and its tail are over.
//
// Sounds reach the audio thread through the inbox's lock-free list; the ones
// the mix is done with go back through another and are freed by reclaim(),
// off the audio thread. The mix never allocates, locks or frees.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/cells.hpp"
#include "engine/audio/playback.hpp"
#include "engine/tracks/sound_end.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

struct Track;
struct TrackContext;

// At most this many sounds of one mix play at once; the oldest makes room.
inline constexpr std::size_t kMaxMixSounds = 256;

class ShotInbox {
 public:
  ShotInbox() = default;
  ShotInbox(const ShotInbox&) = delete;
  ShotInbox& operator=(const ShotInbox&) = delete;
  ~ShotInbox();

  // Hands a sound to the mix. `withdrawn`, when given and raised, takes it
  // back before or while it sounds. Off the audio thread.
  void push(std::unique_ptr<audio::Source> sound, Atomic<bool> withdrawn = nullptr);
  // Frees the sounds the mix is done with. Off the audio thread.
  void reclaim();
  // Sounds handed over and not yet done with (playing, or still silent up to
  // their onset).
  std::size_t sounding() const { return sounding_.load(std::memory_order_acquire); }
  // Sounds handed over in all.
  std::uint64_t handed() const { return handed_.load(std::memory_order_acquire); }
  // Open: more sounds may come, the mix waits for them.
  void set_open(bool open) { open_.store(open, std::memory_order_release); }
  bool open() const { return open_.load(std::memory_order_acquire); }
  // Whether a mix still plays this inbox's sounds (false once it has ended
  // or been dropped).
  bool attached() const { return attached_.load(std::memory_order_acquire); }

 private:
  friend class ShotMix;
  struct Node {
    std::unique_ptr<audio::Source> source;
    Atomic<bool> withdrawn;
    Node* next = nullptr;
  };
  static void push_node(std::atomic<Node*>& list, Node* n);
  static void free_list(Node* n);
  // The audio side: what came in, oldest first, and what is done.
  Node* take_incoming();
  void retire(Node* n);

  std::atomic<Node*> incoming_{nullptr};
  std::atomic<Node*> done_{nullptr};
  std::atomic<std::size_t> sounding_{0};
  std::atomic<std::uint64_t> handed_{0};
  std::atomic<bool> open_{true};
  std::atomic<bool> attached_{false};
};

class ShotMix final : public audio::Source {
 public:
  // `rate`: the rate the voice and its chains run at (every sound is
  // brought to it). `ring_out`: the chains ring on after the last sound.
  ShotMix(std::shared_ptr<ShotInbox> inbox, std::unique_ptr<VoiceProcessor> voice, std::uint32_t rate,
          bool ring_out = true, std::size_t max_sounds = kMaxMixSounds);
  ~ShotMix() override;

  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override;
  bool finished() const override { return ended_; }

  VoiceProcessor& voice() { return *voice_; }
  std::size_t playing() const { return shots_.size(); }

  static constexpr std::size_t kChunk = 256;

 private:
  void admit();
  // Sums the playing sounds into `lr` (zeroed); false when none played.
  bool mix_chunk(float* lr, std::size_t frames);

  std::shared_ptr<ShotInbox> inbox_;
  std::unique_ptr<VoiceProcessor> voice_;
  std::uint32_t rate_;
  bool ring_out_;
  std::size_t max_;
  std::vector<ShotInbox::Node*> shots_;  // oldest first; capacity max_
  std::vector<float> scratch_;
  TailGate gate_;
  bool ringing_ = false;
  bool ended_ = false;
};

// A source that brings another to `rate` by linear interpolation (a sound
// of another rate in a mix). Its buffer is allocated here.
std::unique_ptr<audio::Source> at_rate(std::unique_ptr<audio::Source> inner, std::uint32_t rate);

// The inbox of the mix the track's main sink plays; a new mix (at the
// track's rate, through `voice`, else a new voice over the track's cells) is
// made and appended when the track has none that still plays. Null when the
// track has no sink. Off the audio thread.
std::shared_ptr<ShotInbox> live_shot_inbox(const TrackContext& engine, const Track& track,
                                           std::unique_ptr<VoiceProcessor> voice = nullptr);

// Hands one sound of the track to its mix, brought to the mix's rate; false
// when the track has no sink. Off the audio thread.
bool play_through_mix(const TrackContext& engine, const Track& track, std::unique_ptr<audio::Source> sound,
                      Atomic<bool> withdrawn = nullptr, std::unique_ptr<VoiceProcessor> voice = nullptr);

// A voice that changes nothing, for a sound that a mix shapes.
std::unique_ptr<VoiceProcessor> neutral_voice();

}  // namespace velmora
