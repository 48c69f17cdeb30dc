/*
 * Builds Ogg Opus streams in memory, page by page, and checks what decode_opus_payload makes of
 * them. Most tests decode a plain stream, change one thing in the packets, the header or the
 * pages, and compare sample counts or values with the plain result. Output is interleaved at 48
 * kHz, so the expected sizes are frames times channels. Damage is treated by level: a bad packet
 * costs only itself, while a bad or short page fails the whole decode.
 */
#include <gtest/gtest.h>

#include "audio_fixtures.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

// Encoded once on first use and shared read-only. Tests that alter packets call opus_packets for a
// copy of their own.
const auto& stereo_packets() {
  static const auto p = opus_packets(2, 60);
  return p;
}

TEST(DecodeOpus, HeadersOnlyGiveNoSamplesWithTheHeaderChannels) {
  for (int ch : {1, 2}) {
    auto s = ogg_opus_stream(ch, 312, {});
    auto r = decode_opus_payload(s);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->samples.empty());
    EXPECT_EQ(r->sample_rate, 48000u);
    EXPECT_EQ(r->channels, ch);
    EXPECT_FALSE(r->metadata.has_value());
  }
}

TEST(DecodeOpus, IdHeaderOnlyGivesNoSamples) {
  // The stream ends after its first page, without the comment header. That still counts as a valid
  // stream with no sound, not as an error.
  auto page = ogg_page({{opus_head(1, 0)}, 0, 2}, 0);
  auto r = decode_opus_payload(page);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->samples.empty());
  EXPECT_EQ(r->channels, 1);
}

// The stream holds complete input bytes, and the error must match in full.
struct HeaderCase {
  const char* name;
  std::vector<std::uint8_t> stream;
  const char* error;
};

class DecodeOpusHeaderErrors : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(DecodeOpusHeaderErrors, Fail) {
  auto r = decode_opus_payload(GetParam().stream);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), GetParam().error);
}

std::vector<std::uint8_t> head_page(std::vector<std::uint8_t> head) { return ogg_page({{std::move(head)}, 0, 2}, 0); }

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeOpusHeaderErrors,
    ::testing::Values(HeaderCase{"empty", {}, "missing opus ID header"},
                      HeaderCase{"short",
                                 [] {
                                   auto h = opus_head(2, 0);
                                   // The header is changed before the page is built around it, so
                                   // the page itself stays well formed and the failure comes from
                                   // the header check.
                                   h.pop_back();
                                   return head_page(h);
                                 }(),
                                 "invalid opus ID header"},
                      HeaderCase{"magic",
                                 [] {
                                   auto h = opus_head(2, 0);
                                   h[0] = 'o';
                                   return head_page(h);
                                 }(),
                                 "invalid opus ID header"},
                      HeaderCase{"six_channels", ogg_opus_stream(6, 0, opus_packets(2, 3)),
                                 "opus_decoder_create failed: -1"},
                      HeaderCase{"zero_channels", ogg_opus_stream(0, 0, {}), "opus_decoder_create failed: -1"},
                      HeaderCase{"not_ogg", std::vector<std::uint8_t>(100, 7), "No Ogg capture pattern found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DecodeOpus, PreSkipDropsLeadingFramesAndGranuleCutsTheEnd) {
  const auto& pk = stereo_packets();  // 60 x 960 = 57600 frames decoded
  auto plain = decode_opus_payload(ogg_opus_stream(2, 0, pk));
  ASSERT_TRUE(plain.ok()) << plain.error();
  ASSERT_EQ(plain->samples.size(), 57600u * 2);

  // The final granule counts the pre-skip too: 48312 - 312 leaves 48000 frames, or 96000
  // interleaved values.
  auto cut = decode_opus_payload(ogg_opus_stream(2, 312, pk, 10, 48312));
  ASSERT_TRUE(cut.ok()) << cut.error();
  ASSERT_EQ(cut->samples.size(), 96000u);
  for (std::size_t i = 0; i < cut->samples.size(); i += 997) {
    // 312 skipped frames are 624 interleaved values. The odd step of 997 makes the checks
    // alternate between the left and right channel.
    ASSERT_EQ(cut->samples[i], plain->samples[i + 624]) << i;
  }

  // A final granule past what was decoded never lengthens the output.
  auto longer = decode_opus_payload(ogg_opus_stream(2, 312, pk, 10, 1000000));
  ASSERT_TRUE(longer.ok());
  // The pre-skip still applies: 57600 - 312 = 57288 frames.
  EXPECT_EQ(longer->samples.size(), (57600u - 312u) * 2);

  // A final granule below the pre-skip leaves nothing.
  auto empty = decode_opus_payload(ogg_opus_stream(2, 312, pk, 10, 100));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->samples.empty());
}

TEST(DecodeOpus, SamplesAreScaledSixteenBitValues) {
  auto r = decode_opus_payload(ogg_opus_stream(1, 0, opus_packets(1, 20)));
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->samples.empty());
  float peak = 0;
  for (float v : r->samples) {
    // Scaling by 32768, a power of two, is exact in float, so equality proves that each value is a
    // whole 16-bit number divided by 32768. That also gives the range: -32768 maps to -1, and
    // 32767 stays just below 1.
    ASSERT_EQ(v * 32768.0f, std::round(v * 32768.0f));
    ASSERT_GE(v, -1.0f);
    ASSERT_LT(v, 1.0f);
    peak = std::max(peak, std::abs(v));
  }
  EXPECT_GT(peak, 0.2f);  // the tone is there
}

TEST(DecodeOpus, ZeroLengthPacketAddsConcealment) {
  auto pk = opus_packets(2, 10);
  // The final granule lies far beyond the end, so end trimming cannot hide the frames that the
  // extra packet adds.
  auto base = decode_opus_payload(ogg_opus_stream(2, 0, pk, 20, 10000000));
  pk.insert(pk.begin() + 5, std::vector<std::uint8_t>{});
  auto plc = decode_opus_payload(ogg_opus_stream(2, 0, pk, 20, 10000000));
  ASSERT_TRUE(base.ok() && plc.ok());
  // 5760 frames are 120 ms at 48 kHz, the longest duration an Opus packet can have.
  EXPECT_EQ(plc->samples.size(), base->samples.size() + 5760u * 2);
}

TEST(DecodeOpus, BadPacketsAreDroppedAndDecodingGoesOn) {
  auto pk = opus_packets(1, 10);
  auto base = decode_opus_payload(ogg_opus_stream(1, 0, pk, 20, 10000000));
  // Code 3 with a frame count of 0, and code 3 announcing 48 frames of 20 ms.
  pk.insert(pk.begin() + 3, std::vector<std::uint8_t>{0x03, 0x00});
  // 48 frames of 20 ms would be 960 ms, well over the 120 ms a packet may last. Position 6 already
  // counts the packet inserted above.
  pk.insert(pk.begin() + 6, std::vector<std::uint8_t>{0xfb, 48, 0, 0});
  auto r = decode_opus_payload(ogg_opus_stream(1, 0, pk, 20, 10000000));
  ASSERT_TRUE(base.ok());
  ASSERT_TRUE(r.ok()) << r.error();
  // Equal length shows that a bad packet adds no concealment, unlike the empty packet in the test
  // above.
  EXPECT_EQ(r->samples.size(), base->samples.size());
}

TEST(DecodeOpus, OutputGainIsNotApplied) {
  const auto& pk = stereo_packets();
  auto a = decode_opus_payload(ogg_opus_stream(2, 0, pk, 10, -1, 0));
  // The header stores gain in steps of 1/256 dB, so 1536 / 256 = 6.
  auto b = decode_opus_payload(ogg_opus_stream(2, 0, pk, 10, -1, 1536));  // +6 dB
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->samples, b->samples);
}

TEST(DecodeOpus, CorruptPageFailsTheWholeDecode) {
  auto s = ogg_opus_stream(2, 0, stereo_packets(), 10);
  // Flip a byte inside the third audio page.
  std::size_t pages = 0, at = 0;
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    // The first two pages hold the headers, so the fifth match is the third audio page.
    if (s[i] == 'O' && s[i + 1] == 'g' && s[i + 2] == 'g' && s[i + 3] == 'S' && ++pages == 5) {
      at = i + 60;
      break;
    }
  }
  ASSERT_GT(at, 0u);
  // The Ogg checksum covers the whole page, so the choice of byte matters little. An offset of 60
  // stays clear of the capture pattern that marks the page.
  s[at] ^= 0xff;
  auto r = decode_opus_payload(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "CRC32 hash mismatch");
}

TEST(DecodeOpus, TruncatedStreamFailsWithTheReadError) {
  auto s = ogg_opus_stream(2, 0, stereo_packets(), 10);
  // The last page now holds fewer bytes than its header announces. Unlike the general decoder,
  // which keeps what came before a cut, this one returns an error.
  s.resize(s.size() - 100);
  auto r = decode_opus_payload(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "I/O error");
}

TEST(DecodeOpus, PacketsOfOtherLogicalStreamsAreIgnored) {
  auto pk = opus_packets(2, 10);
  auto s = ogg_opus_stream(2, 0, pk, 5);
  auto base = decode_opus_payload(s);
  ASSERT_TRUE(base.ok());
  // Insert a page of another stream, with its own granule, after the headers.
  std::size_t pages = 0, at = 0;
  for (std::size_t i = 0; i + 4 < s.size(); ++i) {
    // The counter sits last in the condition, so it advances only on a full match. Stopping at the
    // third page puts the insertion on a page boundary, just before the first audio page.
    if (s[i] == 'O' && s[i + 1] == 'g' && s[i + 2] == 'g' && s[i + 3] == 'S' && ++pages == 3) {
      at = i;
      break;
    }
  }
  auto other = ogg_page({{opus_packets(1, 1, 1000)[0], std::vector<std::uint8_t>(30, 0xee)}, 5, 2, 0x9999}, 0);
  s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), other.begin(), other.end());
  auto r = decode_opus_payload(s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->samples, base->samples);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(DecodeOpus, EncoderFileMatchesTheFfmpegCommandLineLength) {
  TempDir dir;
  for (int ch : {1, 2}) {
    const std::string path = (dir / ("enc" + std::to_string(ch) + ".opus")).string();
    // 1.37 s is 65760 frames, or 68.5 packets of 20 ms, so the last packet is only partly sound
    // and the final granule has to trim it.
    ASSERT_TRUE(make_tone(path, 48000, ch, 1.37, {"-c:a", "libopus", "-b:a", "96k"}));
    const std::vector<float> want = ffmpeg_f32(path);
    auto r = decode_opus_payload(read_bytes(path));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->channels, ch);
    EXPECT_EQ(r->sample_rate, 48000u);
    // Pre-skip and the final granule trim both ends exactly as the command
    // line does; the two decoders differ only by rounding.
    ASSERT_EQ(r->samples.size(), want.size());
    double diff = 0, power = 0;
    for (std::size_t i = 0; i < want.size(); ++i) {
      diff += (r->samples[i] - want[i]) * (r->samples[i] - want[i]);
      power += want[i] * want[i];
    }
    // The squared error must stay below a thousandth of the signal's energy, which is 30 dB under
    // it.
    EXPECT_LT(diff, power * 1e-3);
  }
}

}  // namespace
}  // namespace velmora
