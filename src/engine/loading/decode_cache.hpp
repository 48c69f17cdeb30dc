#pragma once
// The engine's byte-budgeted cache of decoded clips, keyed by source text.
//
// The cache holds each clip as one shared, read-only buffer: a hit hands out
// that buffer, never a copy, and an entry evicted while a track still plays
// it stays alive with the track, and a lookup finds it there too (a hit)
// as long as anyone holds it, so one file is never decoded twice over while
// it plays. The level rule is applied as a clip is
// stored, so a stored clip never changes. Eviction follows a queue of keys in insert
// and hit order (a key may stand in it several times); an insert over budget
// evicts by the oldest queue occurrence and passes over pinned entries. The
// whole cache sits behind the lock of its engine cell; no operation here
// locks anything.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/loading/decoded_audio.hpp"
#include "engine/loading/vwav/metadata.hpp"

namespace velmora {

inline constexpr std::uint64_t kDefaultCacheBytes = 16ull * 1024 * 1024;

struct DecodeCacheEntry {
  SharedAudio clip;
  std::uint64_t bytes = 0;  // 4 x samples
  bool pinned = false;
};

struct DecodeCacheStatus {
  std::uint64_t current_bytes = 0;
  std::uint64_t max_bytes = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::size_t entries = 0;
  std::size_t entries_with_metadata = 0;
};

// The level rule for clips whose float samples hold integer PCM values: when
// the peak (NaN ignored) is above 1.5, every sample is clamped to the 16-bit
// range, scaled by 2^-15 and clamped to -1..1 (NaN stays NaN). Returns true
// when it rescaled.
bool level_check_in_place(std::vector<float>& samples);
// Largest absolute sample, NaN ignored; 0 for an empty clip.
float peak_ignoring_nan(const std::vector<float>& samples);

class DecodeCache {
 public:
  explicit DecodeCache(std::uint64_t max_bytes = kDefaultCacheBytes) : max_bytes_(max_bytes) {}

  // A hit counts, queues the key again and returns the held clip. A miss
  // only counts.
  SharedAudio lookup(std::string_view key);
  // Stores a copy of the clip with the level rule applied under the key,
  // then evicts while over budget.
  void insert(const std::string& key, const DecodedAudio& clip, bool pinned);
  // Stores the clip itself, which the caller has put through the level rule.
  void insert_shared(const std::string& key, SharedAudio clip, bool pinned);
  void push_order(std::string key);
  // Set or clear the pinned flag of the entry with exactly this key; false
  // when there is none. No eviction runs.
  bool pin(std::string_view key);
  bool unpin(std::string_view key);
  // Drops every entry and queued key; budget and counters stay.
  void clear();

  DecodeCacheStatus status() const;
  std::uint64_t max_bytes() const { return max_bytes_; }
  std::uint64_t budget() const { return max_bytes_; }
  std::uint64_t current_bytes() const { return current_bytes_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }
  const DecodeCacheEntry* find(std::string_view key) const;
  const std::deque<std::string>& order() const { return order_; }
  std::size_t size() const { return entries_.size(); }

  // The queue is compacted (each held key kept at its oldest occurrence,
  // every other occurrence dropped) once it is longer than this many keys
  // beyond twice the number of entries.
  static constexpr std::size_t kOrderSlack = 1024;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, DecodeCacheEntry, Hash, std::equal_to<>>;

  void evict();
  bool eviction_pass();
  void maybe_compact();
  void remove_entry(Map::iterator it);
  SharedAudio find_held(std::string_view key);

  std::deque<std::string> order_;
  Map entries_;
  // Every clip stored, as long as something holds it (pruned as they go).
  std::unordered_map<std::string, std::weak_ptr<const DecodedAudio>, Hash, std::equal_to<>> held_;
  std::uint64_t current_bytes_ = 0;
  std::uint64_t max_bytes_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
};

}  // namespace velmora
