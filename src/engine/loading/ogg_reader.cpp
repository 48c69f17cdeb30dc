#include "engine/loading/ogg_reader.hpp"

#include <array>
#include <cstring>

namespace velmora {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t r = i << 24;
    for (int b = 0; b < 8; ++b) r = (r & 0x80000000u) ? (r << 1) ^ 0x04c11db7u : (r << 1);
    t[i] = r;
  }
  return t;
}
constexpr auto kCrcTable = make_crc_table();

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

constexpr std::size_t kPageHeader = 27;

}  // namespace

std::uint32_t ogg_crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
  for (std::uint8_t b : bytes) crc = (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xff];
  return crc;
}

Result<Unit> OggPacketReader::read_page() {
  const std::size_t left = bytes_.size() - pos_;
  const std::uint8_t* p = bytes_.data() + pos_;
  if (left < 4) return err(kOggIoError);
  if (std::memcmp(p, "OggS", 4) != 0) return err(kOggNoCapture);
  if (left < kPageHeader) return err(kOggIoError);
  if (p[4] != 0) return err(kOggBadVersion);
  const std::uint8_t flags = p[5];
  const std::uint64_t granule = le64(p + 6);
  const std::uint32_t serial = le32(p + 14);
  const std::uint32_t stored_crc = le32(p + 22);
  const std::size_t nsegs = p[26];
  if (left < kPageHeader + nsegs) return err(kOggIoError);
  const std::uint8_t* lacing = p + kPageHeader;
  std::size_t body = 0;
  for (std::size_t i = 0; i < nsegs; ++i) body += lacing[i];
  const std::size_t page_len = kPageHeader + nsegs + body;
  if (left < page_len) return err(kOggIoError);

  static constexpr std::uint8_t kZeros[4] = {0, 0, 0, 0};
  std::uint32_t crc = ogg_crc32({p, 22});
  crc = ogg_crc32({kZeros, 4}, crc);
  crc = ogg_crc32({p + 26, page_len - 26}, crc);
  if (crc != stored_crc) return err(kOggCrcMismatch);

  auto pend = pending_.begin();
  while (pend != pending_.end() && pend->first != serial) ++pend;
  const bool continued = (flags & 0x01) != 0;
  // A continued page must follow a packet left open, and a packet left open
  // must be continued by the stream's next page.
  if (continued != (pend != pending_.end())) return err(kOggConstraint);

  // A packet continued from an earlier page is joined in a buffer of its
  // own; one that lies inside this page is handed out as a view.
  std::vector<std::uint8_t> current;
  bool joining = false;
  if (pend != pending_.end()) {
    current = std::move(pend->second);
    pending_.erase(pend);
    joining = true;
  }
  const std::uint8_t* data = lacing + nsegs;
  std::size_t off = 0;
  std::size_t start = 0;  // of the packet within this page's body
  for (std::size_t i = 0; i < nsegs; ++i) {
    off += lacing[i];
    if (lacing[i] < 255) {
      if (joining) {
        current.insert(current.end(), data + start, data + off);
        joined_.push_back(std::move(current));
        current = {};
        ready_.push_back(OggPacket{joined_.back(), granule, serial});
        joining = false;
      } else {
        ready_.push_back(OggPacket{std::span<const std::uint8_t>(data + start, off - start), granule, serial});
      }
      start = off;
    }
  }
  if (nsegs > 0 && lacing[nsegs - 1] == 255) {
    current.insert(current.end(), data + start, data + off);
    pending_.emplace_back(serial, std::move(current));
  }
  pos_ += page_len;
  return Unit{};
}

Result<std::optional<OggPacket>> OggPacketReader::next() {
  if (failed_) return err(*failed_);
  if (ready_.empty()) joined_.clear();  // every view of them was handed out
  while (ready_.empty()) {
    // A packet still open when the data end is never completed: the stream
    // simply ends there.
    if (pos_ == bytes_.size()) return std::optional<OggPacket>{};
    if (auto r = read_page(); !r) {
      failed_ = r.error();
      return err(r.error());
    }
  }
  OggPacket pkt = std::move(ready_.front());
  ready_.pop_front();
  return std::optional<OggPacket>{std::move(pkt)};
}

}  // namespace velmora
