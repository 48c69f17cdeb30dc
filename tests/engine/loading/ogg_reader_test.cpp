/*
 * Builds small Ogg pages in memory and checks what OggPacketReader makes of them. Sound input is
 * compared by packet bytes, granule and serial; broken input by its error text and by the packets
 * delivered before the failure. read_all does the draining for both kinds, and a table of damaged
 * pages runs through one parameterized test body. The reader works on a view of the bytes, so each
 * test keeps its buffer alive while reading.
 */
#include "engine/loading/ogg_reader.hpp"

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"

namespace velmora {
namespace {

using testing::ogg_page;
using testing::OggPageSpec;

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A packet copied out of the reader (its view lasts only until next()).
struct Packet {
  std::vector<std::uint8_t> data;
  std::uint64_t granule;
  std::uint32_t serial;
};

// next() has three outcomes: an error, an empty optional at the end of the data, or a packet.
// Packets gathered before an error are still returned, so a test can count them. On a clean end
// *error is left as it was, so callers pass in an empty string.
std::vector<Packet> read_all(std::span<const std::uint8_t> data, std::string* error = nullptr) {
  OggPacketReader r(data);
  std::vector<Packet> out;
  for (;;) {
    auto n = r.next();
    if (!n) {
      if (error) *error = n.error();
      return out;
    }
    if (!*n) return out;
    out.push_back(Packet{{(*n)->data.begin(), (*n)->data.end()}, (*n)->granule, (*n)->serial});
  }
}

// Ogg's CRC starts at zero, is not bit-reflected and has no final inversion. zlib's CRC-32 of the
// same nine digits is 0xcbf43926, so it cannot stand in here.
TEST(OggCrc, MatchesTheStandardCheckValue) {
  const std::string s = "123456789";
  EXPECT_EQ(ogg_crc32({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), 0x89a1897fu);
}

TEST(OggReader, SplitsPacketsAndCarriesTheEndingPageGranule) {
  // Packet sizes around the 255-byte lacing boundary, one packet spanning
  // two pages.
  auto p1 = bytes_of(10, 1), p2 = bytes_of(255, 2), p3 = bytes_of(510, 3), p4 = bytes_of(600, 4);
  // Lacing for the sizes: 10 is {10}, 255 is {255, 0}, 510 is {255, 255, 0}. The 600 bytes of p4
  // are cut after 255; open_end leaves that last 255 without a closing value, so the packet stays
  // open. The numbers after the packets are the granule and the header flags: 2 begins a stream, 1
  // continues a packet.
  OggPageSpec a{{p1, p2, p3, std::vector<std::uint8_t>(p4.begin(), p4.begin() + 255)}, 100, 2};
  a.open_end = true;
  OggPageSpec b{{std::vector<std::uint8_t>(p4.begin() + 255, p4.end())}, 200, 1};
  auto data = concat({ogg_page(a, 0), ogg_page(b, 1)});
  std::string error;
  auto pkts = read_all(data, &error);
  ASSERT_EQ(error, "");
  ASSERT_EQ(pkts.size(), 4u);
  EXPECT_EQ(pkts[0].data, p1);
  EXPECT_EQ(pkts[1].data, p2);
  EXPECT_EQ(pkts[2].data, p3);
  EXPECT_EQ(pkts[3].data, p4);
  EXPECT_EQ(pkts[0].granule, 100u);
  EXPECT_EQ(pkts[2].granule, 100u);
  // p4 starts on the page with granule 100 but ends on the next one, and the ending page counts.
  EXPECT_EQ(pkts[3].granule, 200u);
}

TEST(OggReader, EmptyPacketsAndInterleavedStreamsComeInPageOrder) {
  // The fourth value is the serial. An empty packet is a single zero lacing value and must still
  // be delivered. Page numbers run per stream, so serial 22 starts again at 0 between the two
  // pages of serial 11.
  OggPageSpec a{{bytes_of(3, 1), {}}, 7, 2, 11};
  OggPageSpec b{{bytes_of(4, 2)}, ~std::uint64_t{0}, 2, 22};
  OggPageSpec c{{bytes_of(5, 3)}, 9, 0, 11};
  auto data = concat({ogg_page(a, 0), ogg_page(b, 0), ogg_page(c, 1)});
  auto pkts = read_all(data);
  ASSERT_EQ(pkts.size(), 4u);
  EXPECT_EQ(pkts[1].data.size(), 0u);
  EXPECT_EQ(pkts[2].serial, 22u);
  EXPECT_EQ(pkts[2].granule, ~std::uint64_t{0});
  EXPECT_EQ(pkts[3].serial, 11u);
  EXPECT_EQ(pkts[3].granule, 9u);
}

TEST(OggReader, EmptyInputEndsAtOnce) { EXPECT_TRUE(read_all({}).empty()); }

struct BadPage {
  const char* name;
  // A function instead of the bytes themselves, so each page is built when its test runs and not
  // while the suite is being registered.
  std::function<std::vector<std::uint8_t>()> make;
  const char* error;
  std::size_t packets_before;
};

class OggReaderErrors : public ::testing::TestWithParam<BadPage> {};

TEST_P(OggReaderErrors, ReportTheirText) {
  auto data = GetParam().make();
  std::string error;
  auto pkts = read_all(data, &error);
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(pkts.size(), GetParam().packets_before);
}

// One whole page with one 20-byte packet. Put before a bad page, it accounts for the single packet
// in packets_before.
std::vector<std::uint8_t> good() { return ogg_page({{bytes_of(20, 9)}, 1, 2}, 0); }

INSTANTIATE_TEST_SUITE_P(
    Cases, OggReaderErrors,
    ::testing::Values(BadPage{"capture",
                              [] {
                                // Six bytes are fewer than a page header needs, yet the expected
                                // error is the capture one: the pattern is judged before the
                                // length of the header.
                                return concat({good(), std::vector<std::uint8_t>{'O', 'g', 'g', 'X', 0, 0}});
                              },
                              kOggNoCapture, 1},
                      BadPage{"garbage_start", [] { return bytes_of(40, 0x41); }, kOggNoCapture, 0},
                      BadPage{"version",
                              [] {
                                auto p = good();
                                // Byte 4, after "OggS", is the version. The checksum is not
                                // redone, so the version has to be checked before the CRC for this
                                // error to appear.
                                p[4] = 1;
                                return p;
                              },
                              kOggBadVersion, 0},
                      BadPage{"crc",
                              [] {
                                auto p = ogg_page({{bytes_of(20, 9)}, 5, 0}, 1);
                                p.back() ^= 0x55;
                                // The good page at the end must not be reached: the count stays 1
                                // because the reader stops instead of searching for the next page.
                                return concat({good(), p, good()});
                              },
                              kOggCrcMismatch, 1},
                      BadPage{"truncated_body",
                              [] {
                                auto p = good();
                                p.resize(p.size() - 3);
                                return concat({good(), p});
                              },
                              kOggIoError, 1},
                      BadPage{"truncated_header",
                              [] {
                                auto p = good();
                                // The fixed part of a page header is 27 bytes, so 15 end inside
                                // it, though the capture pattern is intact.
                                p.resize(15);
                                return concat({good(), p});
                              },
                              kOggIoError, 1},
                      BadPage{"continued_without_open_packet",
                              [] {
                                return ogg_page({{bytes_of(5, 1)}, 1, 1}, 0);
                              },
                              kOggConstraint, 0},
                      BadPage{"open_packet_not_continued",
                              [] {
                                OggPageSpec a{{bytes_of(510, 1)}, 1, 2};
                                a.open_end = true;
                                // The first page ends on 255 with its packet open, and the second
                                // lacks flag 1. The unfinished 510 bytes are not handed out, hence
                                // no packets.
                                return concat({ogg_page(a, 0), ogg_page({{bytes_of(5, 2)}, 2, 0}, 1)});
                              },
                              kOggConstraint, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OggReader, StaysFailedAfterAnError) {
  auto p = good();
  p[4] = 1;
  OggPacketReader r(p);
  EXPECT_FALSE(r.next().ok());
  // A second call must repeat the first error, not read on from wherever the failed call stopped.
  auto again = r.next();
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kOggBadVersion);
}

}  // namespace
}  // namespace velmora
