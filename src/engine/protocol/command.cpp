/*
 * Maps a JSON key to its field number without hashing or allocating. The keys are grouped by
 * length at compile time, and a lookup scans just the group of its own length. The tables are
 * constants, so concurrent lookups need no locking.
 */
#include "engine/protocol/command.hpp"

namespace velmora {

namespace {

constexpr std::size_t kMaxKeyLength = 23;

// Field numbers grouped by key length: the keys of length L are
// order[start[L]] .. order[start[L + 1] - 1].
struct KeyBuckets {
  // Two more entries than the longest length: one for length 0, one so that start[len + 1] exists
  // for length 23.
  std::array<std::uint8_t, kMaxKeyLength + 2> start{};
  std::array<std::uint8_t, kCommandFieldCount> order{};
};

constexpr KeyBuckets make_buckets() {
  KeyBuckets b{};
  std::array<std::size_t, kMaxKeyLength + 2> count{};
  for (auto key : kCommandFieldKeys) ++count[key.size()];
  std::size_t acc = 0;
  for (std::size_t len = 0; len <= kMaxKeyLength + 1; ++len) {
    // The sum of the shorter groups. "q" is the sole key of length 1 and "to" of length 2, so
    // start[1] is 0, start[2] is 1 and start[3] is 2. The last sum, 178, still fits a byte.
    b.start[len] = static_cast<std::uint8_t>(acc);
    if (len <= kMaxKeyLength) acc += count[len];
  }
  std::array<std::size_t, kMaxKeyLength + 2> fill{};
  for (std::size_t i = 0; i < kCommandFieldCount; ++i) {
    const std::size_t len = kCommandFieldKeys[i].size();
    b.order[b.start[len] + fill[len]++] = static_cast<std::uint8_t>(i);
  }
  return b;
}

constexpr bool longest_key_fits() {
  for (auto key : kCommandFieldKeys) {
    if (key.empty() || key.size() > kMaxKeyLength) return false;
  }
  return true;
}
static_assert(longest_key_fits(), "every key has 1 to 23 bytes");

constexpr KeyBuckets kBuckets = make_buckets();

}  // namespace

std::size_t command_field_from_key(std::string_view key) noexcept {
  const std::size_t len = key.size();
  // Must precede the table access, as a longer key would index past `start`.
  if (len == 0 || len > kMaxKeyLength) return kNoCommandField;
  for (std::size_t k = kBuckets.start[len]; k < kBuckets.start[len + 1]; ++k) {
    const std::size_t field = kBuckets.order[k];
    const std::string_view candidate = kCommandFieldKeys[field];
    // First byte, then the rest: most candidates differ at once.
    if (candidate[0] == key[0] && candidate == key) return field;
  }
  return kNoCommandField;
}

}  // namespace velmora
