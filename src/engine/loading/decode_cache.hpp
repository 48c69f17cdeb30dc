#pragma once
// The engine's byte-budgeted cache of decoded clips. Built empty at start-up;
// the loading code fills, pins and evicts entries.
#include <cstddef>
#include <cstdint>

namespace velmora {

class DecodeCache {
 public:
  explicit DecodeCache(std::size_t budget_bytes = 1) : budget_(budget_bytes ? budget_bytes : 1) {}
  std::size_t budget() const { return budget_; }
  std::uint64_t hits() const { return hits_; }
  std::uint64_t misses() const { return misses_; }
  // Bytes of decoded samples held, and the entries that carry VWAV metadata.
  std::size_t bytes_used() const { return bytes_used_; }
  std::size_t vwav_entries() const { return vwav_entries_; }

 private:
  std::size_t budget_;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::size_t bytes_used_ = 0;
  std::size_t vwav_entries_ = 0;
};

}  // namespace velmora
