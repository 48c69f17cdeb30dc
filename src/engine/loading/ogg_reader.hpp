#pragma once
// Ogg bitstream reader over bytes held in memory: pages are checked (capture
// pattern, version, CRC) and split into packets, each given with the granule
// position of the page on which it ends.
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace velmora {

struct OggPacket {
  // Valid until the next call of next(): a view into the input, or into the
  // reader's own buffer for a packet that spans pages.
  std::span<const std::uint8_t> data;
  // Granule position of the page the packet ends on; all bits set when that
  // page carries none.
  std::uint64_t granule = ~std::uint64_t{0};
  std::uint32_t serial = 0;
};

inline constexpr const char* kOggNoCapture = "No Ogg capture pattern found";
inline constexpr const char* kOggBadVersion = "A non zero stream structure version was passed";
inline constexpr const char* kOggCrcMismatch = "CRC32 hash mismatch";
inline constexpr const char* kOggIoError = "I/O error";
inline constexpr const char* kOggConstraint = "Constraint violated";

// Ogg CRC-32 (polynomial 0x04c11db7, no reflection, initial value 0).
std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

class OggPacketReader {
 public:
  explicit OggPacketReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next packet of any logical stream in page order; nullopt at the end
  // of the data. A malformed page is an error, after which the reader stays
  // failed.
  Result<std::optional<OggPacket>> next();

 private:
  Result<Unit> read_page();

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  std::deque<OggPacket> ready_;
  // Packets joined from several pages, kept while their views are handed out.
  std::deque<std::vector<std::uint8_t>> joined_;
  // Packets continued on a later page, per logical stream.
  std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> pending_;
  std::optional<std::string> failed_;
};

}  // namespace velmora
