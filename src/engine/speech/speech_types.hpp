#pragma once
// Speech channels, their messages and jobs, and the utterance cache.
//
// A channel is a registry entry (its voice and rate cells and a sender of its
// message queue) plus one worker task that owns the receiving end. Copies of
// a SpeechInstance share everything.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/cell.hpp"
#include "engine/protocol/command.hpp"
#include "engine/speech/speech_queue.hpp"
#include "engine/speech/speech_wav.hpp"

namespace velmora {

// One utterance as requested, with a copy of the request (its effect
// parameters serve the speech track).
struct SpeechJob {
  Command command;
  std::string text;  // `text`, else `file`, else empty; not trimmed
  std::optional<std::string> voice;
  std::optional<std::string> effect;
  std::optional<float> rate;
  float volume = 1.0f;
  float fadein = 0.0f;
  float pan = 0.0f;
  float pitch = 0.0f;
  bool interrupt = false;
  bool uninterruptible = false;
};

namespace speech_msg {
struct Speak {
  SpeechJob job;
};
struct SetVoice {
  std::string voice;
};
struct SetRate {
  float rate = 0.0f;
};
struct Stop {};
struct Clear {};
struct Kill {};
}  // namespace speech_msg

using SpeechMessage = std::variant<speech_msg::Speak, speech_msg::SetVoice, speech_msg::SetRate, speech_msg::Stop,
                                   speech_msg::Clear, speech_msg::Kill>;

using SpeechSender = QueueSender<SpeechMessage>;
using SpeechReceiver = QueueReceiver<SpeechMessage>;

struct SpeechInstance {
  SharedCell<std::string> voice;
  SharedCell<float> rate;
  SpeechSender sender;
  // Which creation this entry is: a worker removes the entry at its end only
  // while the entry still carries its own id.
  std::uint64_t instance_id = 0;
};

// Never filled on this platform; the native-speech actions only look up.
struct NativeSpeechInstance {
  std::string voice;
  float rate = 200.0f;
};

// ---------------------------------------------------------------- cache

struct SpeechCacheKey {
  std::string voice_label;
  std::string text;        // trimmed
  std::uint32_t rate = 0;  // rounded
  bool operator==(const SpeechCacheKey&) const = default;
};

struct SpeechCacheKeyHash {
  std::size_t operator()(const SpeechCacheKey& k) const;
};

// The last utterances spoken, least recently used first in `order`; the
// order queue holds exactly the keys of the map, each once.
class SpeechCache {
 public:
  explicit SpeechCache(std::size_t capacity = 16) : capacity_(capacity) {}
  std::size_t capacity() const { return capacity_; }
  std::size_t limit() const { return capacity_; }
  std::size_t size() const { return entries_.size(); }

  // The clip (shared, read-only: the cache and the tracks that play it hold
  // one buffer), and the key moved to the most recently used end; null when
  // the key is not there.
  std::shared_ptr<const SpeechClip> lookup(const SpeechCacheKey& key);
  // Stores the clip unless the key is there already (then only touches it);
  // at capacity the least recently used entry leaves first.
  void insert(const SpeechCacheKey& key, std::shared_ptr<const SpeechClip> clip);
  void insert(const SpeechCacheKey& key, const SpeechClip& clip) {
    insert(key, std::make_shared<const SpeechClip>(clip));
  }
  bool contains(const SpeechCacheKey& key) const { return entries_.count(key) != 0; }
  const std::deque<SpeechCacheKey>& order() const { return order_; }

 private:
  std::unordered_map<SpeechCacheKey, std::shared_ptr<const SpeechClip>, SpeechCacheKeyHash> entries_;
  std::deque<SpeechCacheKey> order_;
  std::size_t capacity_;
};

// Moves `key` to the back of `order` (every equal key removed first).
void speech_cache_touch(std::deque<SpeechCacheKey>& order, const SpeechCacheKey& key);

// ---------------------------------------------------------------- state

using SpeechRegistry = std::map<std::string, SpeechInstance>;

struct SpeechState {
  RwCell<SpeechRegistry> speech_instances;
  RwCell<std::map<std::string, std::shared_ptr<NativeSpeechInstance>>> native_speech;
  RwCell<SpeechCache> speech_cache{SpeechCache(16)};
  std::atomic<std::uint64_t> next_instance_id{1};
};

}  // namespace velmora
