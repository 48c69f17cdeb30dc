/*
 * Stores decoded clips under a byte budget and hands the same buffer to everyone who asks for it.
 * A lookup tries entries_ first, then held_, whose weak references find a clip that has been
 * evicted but is still in use. Storing a clip records it in both maps, queues its key, adds its
 * bytes to the total and then evicts from the front of the queue. The queue may contain repeated
 * or stale keys, so eviction skips keys without an entry and compaction trims the rest.
 * current_bytes_ has to match the entries, which is why single entries leave through remove_entry.
 */
#include "engine/loading/decode_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace velmora {

namespace {

// Compares against max - b because a + b itself could wrap before the test.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

float peak_ignoring_nan(const std::vector<float>& samples) {
  // Two accumulators let the compiler vectorise; NaN fails both comparisons
  // and so never raises the peak.
  float p0 = 0.0f, p1 = 0.0f;
  const std::size_t n = samples.size();
  const float* s = samples.data();
  std::size_t i = 0;
  // Takes whole pairs: with 5 samples it covers 0 to 3 and leaves index 4 to the step below.
  for (; i + 1 < n; i += 2) {
    float a = std::fabs(s[i]), b = std::fabs(s[i + 1]);
    p0 = a > p0 ? a : p0;
    p1 = b > p1 ? b : p1;
  }
  if (i < n) {
    float a = std::fabs(s[i]);
    p0 = a > p0 ? a : p0;
  }
  return std::max(p0, p1);
}

bool level_check_in_place(std::vector<float>& samples) {
  // Samples 16384 and -40000 become 0.5 and -1.0, while a float clip peaking at 1.2 is left alone.
  // After a rescale the peak is at most 1, so a second call changes nothing.
  if (!(peak_ignoring_nan(samples) > 1.5f)) return false;
  constexpr float kScale = 1.0f / 32768.0f;
  for (float& v : samples) {
    if (std::isnan(v)) continue;
    float c = std::clamp(v, -32768.0f, 32767.0f) * kScale;
    v = std::clamp(c, -1.0f, 1.0f);
  }
  return true;
}

SharedAudio DecodeCache::find_held(std::string_view key) {
  auto it = held_.find(key);
  if (it == held_.end()) return nullptr;
  SharedAudio clip = it->second.lock();
  if (!clip) held_.erase(it);
  return clip;
}

SharedAudio DecodeCache::lookup(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Evicted, but still playing somewhere: the same buffer again.
    if (SharedAudio clip = find_held(key)) {
      // The clip is not put back into entries_ or the queue, so it stays outside the byte count.
      ++hits_;
      return clip;
    }
    ++misses_;
    return nullptr;
  }
  ++hits_;
  // The older occurrence stays in front: A, B and a hit on A give A, B, A, and A is still evicted
  // first.
  push_order(std::string(key));
  return it->second.clip;
}

void DecodeCache::insert(const std::string& key, const DecodedAudio& clip, bool pinned) {
  auto copy = std::make_shared<DecodedAudio>(clip);
  level_check_in_place(copy->samples);
  insert_shared(key, std::move(copy), pinned);
}

void DecodeCache::insert_shared(const std::string& key, SharedAudio clip, bool pinned) {
  if (!clip) return;
  if (held_.size() > 2 * entries_.size() + kOrderSlack)
    std::erase_if(held_, [](const auto& kv) { return kv.second.expired(); });
  held_.insert_or_assign(key, std::weak_ptr<const DecodedAudio>(clip));
  const std::uint64_t bytes = sat_add(0, static_cast<std::uint64_t>(clip->samples.size()) * 4u);
  // Takes the replaced clip's bytes off the total before the new ones are added.
  if (auto it = entries_.find(key); it != entries_.end()) remove_entry(it);
  order_.push_back(key);
  DecodeCacheEntry e;
  e.clip = std::move(clip);
  e.bytes = bytes;
  e.pinned = pinned;
  entries_.insert_or_assign(key, std::move(e));
  current_bytes_ = sat_add(current_bytes_, bytes);
  // A clip larger than the budget can be evicted right here; lookup then finds it only while
  // someone else holds it.
  evict();
  maybe_compact();
}

void DecodeCache::push_order(std::string key) {
  order_.push_back(std::move(key));
  maybe_compact();
}

void DecodeCache::remove_entry(Map::iterator it) {
  current_bytes_ = sat_sub(current_bytes_, it->second.bytes);
  entries_.erase(it);
}

// Removes at most one entry. Pinned keys met on the way go to the back: with P pinned and X stale,
// P, X, A, B becomes B, P and A is removed.
bool DecodeCache::eviction_pass() {
  std::vector<std::string> kept;
  bool removed = false;
  while (!order_.empty()) {
    std::string key = std::move(order_.front());
    order_.pop_front();
    auto it = entries_.find(key);
    if (it == entries_.end()) continue;  // stale occurrence
    if (it->second.pinned) {
      kept.push_back(std::move(key));
      continue;
    }
    remove_entry(it);
    removed = true;
    break;
  }
  for (auto& k : kept) order_.push_back(std::move(k));
  return removed;
}

void DecodeCache::evict() {
  while (current_bytes_ > max_bytes_) {
    // Only pinned entries are left, so the total may stay over budget.
    if (!eviction_pass()) break;
  }
}

void DecodeCache::maybe_compact() {
  if (order_.size() <= 2 * entries_.size() + kOrderSlack) return;
  std::unordered_set<std::string_view> seen;
  std::deque<std::string> kept;
  for (auto& k : order_) {
    if (!entries_.count(k)) continue;
    if (!seen.insert(std::string_view(k)).second) continue;
    // Copied, not moved, because seen holds views into the strings of order_.
    kept.push_back(k);
  }
  order_ = std::move(kept);
}

bool DecodeCache::pin(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.pinned = true;
  return true;
}

bool DecodeCache::unpin(std::string_view key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  it->second.pinned = false;
  return true;
}

void DecodeCache::clear() {
  entries_.clear();
  // Forgets clips still playing too, so their next lookup is a miss.
  held_.clear();
  order_.clear();
  current_bytes_ = 0;
}

DecodeCacheStatus DecodeCache::status() const {
  DecodeCacheStatus s;
  s.current_bytes = current_bytes_;
  s.max_bytes = max_bytes_;
  s.hits = hits_;
  s.misses = misses_;
  s.entries = entries_.size();
  for (const auto& [k, e] : entries_)
    if (e.clip->metadata) ++s.entries_with_metadata;
  return s;
}

// Neither counts a hit nor queues the key. The pointer lasts until that entry is evicted, replaced
// or cleared.
const DecodeCacheEntry* DecodeCache::find(std::string_view key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace velmora
