/*
 * Keeps synthesised clips under a least-recently-used rule: entries_ holds the clips, and order_
 * holds their keys from oldest to newest use. With room for two, inserting A and B, looking up A
 * and then inserting C drops B.
 */
#include <algorithm>
#include <functional>

#include "engine/speech/speech_types.hpp"

namespace velmora {

std::size_t SpeechCacheKeyHash::operator()(const SpeechCacheKey& k) const {
  std::size_t h = std::hash<std::string>{}(k.voice_label);
  h ^= std::hash<std::string>{}(k.text) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::uint32_t>{}(k.rate) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

// Removing the key first keeps it in the order once; the scan is linear in the number of keys.
void speech_cache_touch(std::deque<SpeechCacheKey>& order, const SpeechCacheKey& key) {
  order.erase(std::remove(order.begin(), order.end(), key), order.end());
  order.push_back(key);
}

std::shared_ptr<const SpeechClip> SpeechCache::lookup(const SpeechCacheKey& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  speech_cache_touch(order_, key);
  return it->second;
}

void SpeechCache::insert(const SpeechCacheKey& key, std::shared_ptr<const SpeechClip> clip) {
  // A known key keeps its first clip and merely becomes the newest.
  if (entries_.count(key) != 0) {
    speech_cache_touch(order_, key);
    return;
  }
  if (entries_.size() >= capacity_ && !order_.empty()) {
    // The map entry goes first, because front() is a reference that pop_front ends.
    entries_.erase(order_.front());
    order_.pop_front();
  }
  speech_cache_touch(order_, key);
  entries_.emplace(key, std::move(clip));
}

}  // namespace velmora
