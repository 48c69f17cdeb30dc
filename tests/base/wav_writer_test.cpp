/*
 * Writes small WAV files through WavWriter, reads them back as raw bytes and compares header
 * fields and samples at fixed offsets. The helpers decode little-endian integers by hand, so the
 * expected layout does not lean on the writer's own code. Two layouts recur: samples begin at byte
 * 44 after a plain header and at byte 68 after an extensible one. Tests that read a file back do
 * so after the writer's scope ends, because samples are buffered and the sizes are settled when
 * the writer finalises. The rest covers float conversion, output to a pipe and the limits of the
 * 32-bit sizes.
 */
#include "base/wav_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/velmora_test.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Stream buffer iterators skip no whitespace, so every byte arrives; a file that cannot be opened
// yields an empty string rather than an error.
std::string bytes_of(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  // Starts at the highest byte and shifts down, so 2C 00 00 00 gives 44. The cast stops a byte of
  // 0x80 or more from being sign-extended into the bits above it. The index is unchecked: at + 3
  // must lie inside the string.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t u16_at(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::int32_t i24_at(const std::string& b, std::size_t at) {
  std::int32_t v = static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8) |
                   (static_cast<unsigned char>(b[at + 2]) << 16);
  // Bit 23 is the sign: 00 00 80 reads as 0x800000 and becomes -8388608, while FF FF 7F stays
  // 8388607.
  return (v & 0x800000) ? v - 0x1000000 : v;
}

// The header of each kind, field by field, as a reader sees it.
struct HeaderCase {
  const char* label;
  WavSpec spec;
  // Offset of the first sample byte, 44 or 68.
  std::size_t header;
  std::uint16_t format_tag;
  // Bytes per frame: two channels of 24 bits give 6.
  std::uint16_t block_align;
  std::uint16_t sub_format;  // 0: no extension
};

// GoogleTest finds this by argument-dependent lookup and prints the label instead of the raw bytes
// of the struct.
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

class WavHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(WavHeaderTest, LaysOutTheHeaderAndPatchesTheSizes) {
  const HeaderCase& c = GetParam();
  test::TempDir d{"velmora-wav"};
  const fs::path p = d.path() / "x.wav";
  {
    auto w = WavWriter::create(p.string(), c.spec);
    ASSERT_TRUE(w.ok()) << w.error();
    const float s[6] = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
    ASSERT_TRUE(w->write_floats(s, 6).ok());
    ASSERT_TRUE(w->finalize().ok());
  }
  const std::string b = bytes_of(p);
  // Six samples on two channels make three frames, so the 24-bit case holds 18 data bytes.
  const std::size_t data = 3u * c.block_align;
  ASSERT_EQ(b.size(), c.header + data + (data & 1));
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  // The RIFF size leaves out its own first 8 bytes but counts the pad byte: 44 - 8 + 12 = 48 for
  // the plain 16-bit case.
  EXPECT_EQ(u32_at(b, 4), c.header - 8 + data + (data & 1));
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  // The format chunk's body starts at byte 20. With 16 bytes the data chunk begins at 36, with 40
  // at 60, and its 8-byte head brings the samples to 44 or 68.
  EXPECT_EQ(u32_at(b, 16), c.header == 44 ? 16u : 40u);
  EXPECT_EQ(u16_at(b, 20), c.format_tag);
  EXPECT_EQ(u16_at(b, 22), 2);
  EXPECT_EQ(u32_at(b, 24), 48000u);
  EXPECT_EQ(u32_at(b, 28), 48000u * c.block_align);
  EXPECT_EQ(u16_at(b, 32), c.block_align);
  if (c.sub_format) {
    EXPECT_EQ(u16_at(b, 36), 22);
    EXPECT_EQ(u16_at(b, 38), c.spec.bits);
    EXPECT_EQ(u32_at(b, 40), 3u);  // front left and right
    EXPECT_EQ(u16_at(b, 44), c.sub_format);
    // The explicit length keeps the embedded zero bytes, which would otherwise end the string at
    // once.
    EXPECT_EQ(b.substr(46, 14), std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
  }
  EXPECT_EQ(b.substr(c.header - 8, 4), "data");
  EXPECT_EQ(u32_at(b, c.header - 4), data);
}

// Auto gives 16-bit integers the plain header and 24-bit or float samples the extensible one; the
// last two cases force the opposite choice. The labels become part of the test names, so they must
// be unique.
INSTANTIATE_TEST_SUITE_P(
    Kinds, WavHeaderTest,
    ::testing::Values(HeaderCase{"i16_plain", {2, 48000, 16, WavSampleKind::Int, WavHeader::Auto}, 44, 1, 4, 0},
                      HeaderCase{"i24_ext", {2, 48000, 24, WavSampleKind::Int, WavHeader::Auto}, 68, 0xFFFE, 6, 1},
                      HeaderCase{"f32_ext", {2, 48000, 32, WavSampleKind::Float, WavHeader::Auto}, 68, 0xFFFE, 8, 3},
                      HeaderCase{"f32_plain", {2, 48000, 32, WavSampleKind::Float, WavHeader::Plain}, 44, 3, 8, 0},
                      HeaderCase{
                          "i16_ext", {2, 48000, 16, WavSampleKind::Int, WavHeader::Extensible}, 68, 0xFFFE, 4, 1}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(WavWriter, RenderSpecsPickDepthAndHeader) {
  EXPECT_EQ(wav_header_bytes(render_wav_spec(2, 48000, 16)), 44u);
  EXPECT_EQ(wav_header_bytes(render_wav_spec(2, 48000, 24)), 68u);
  EXPECT_EQ(wav_header_bytes(render_wav_spec(2, 48000, 32)), 68u);
  const WavSpec eight = render_wav_spec(2, 48000, 8);  // any other depth is float
  EXPECT_EQ(eight.kind, WavSampleKind::Float);
  EXPECT_EQ(eight.bits, 32);
  EXPECT_EQ(wav_header_bytes(eight), 68u);
}

// Scaling uses the positive maximum for both signs, so -1.0 gives -32767 and only clamping reaches
// -32768. Fractions are cut toward zero: 0.5 * 32767 = 16383.5 becomes 16383, and -0.5 becomes
// -16383.
TEST(WavWriter, FloatConversionsClampTruncateAndZeroNan) {
  struct C {
    float x;
    std::int16_t i16;
    std::int32_t i24;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (const C& c :
       {C{1.5f, 32767, 8388607}, C{-1.5f, -32768, -8388608}, C{1.0f, 32767, 8388607}, C{-1.0f, -32767, -8388607},
        C{0.5f, 16383, 4194303}, C{-0.5f, -16383, -4194303}, C{nan, 0, 0}, C{0.0f, 0, 0}}) {
    EXPECT_EQ(wav_i16_from_float(c.x), c.i16) << c.x;
    EXPECT_EQ(wav_i24_from_float(c.x), c.i24) << c.x;
  }
}

TEST(WavWriter, SamplesAreLittleEndianInTheirFormat) {
  test::TempDir d{"velmora-wav"};
  const fs::path p16 = d.path() / "a.wav", p24 = d.path() / "b.wav";
  for (auto [path, bits] : {std::pair{p16, 16}, std::pair{p24, 24}}) {
    // The cast is required because braces refuse a narrowing int to 16-bit conversion.
    auto w = WavWriter::create(path.string(), {2, 44100, static_cast<std::uint16_t>(bits), WavSampleKind::Int});
    ASSERT_TRUE(w.ok());
    const float s[4] = {1.5f, -1.5f, 0.25f, -0.25f};
    ASSERT_TRUE(w->write_floats(s, 4).ok());
    ASSERT_TRUE(w->finalize().ok());
  }
  const std::string a = bytes_of(p16);
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(a, 44)), 32767);
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(a, 46)), -32768);
  // 0.25 * 32767 = 8191.75, cut to 8191.
  EXPECT_EQ(static_cast<std::int16_t>(u16_at(a, 48)), 8191);
  const std::string b = bytes_of(p24);
  EXPECT_EQ(i24_at(b, 68), 8388607);
  EXPECT_EQ(i24_at(b, 71), -8388608);
  EXPECT_EQ(i24_at(b, 74), 2097151);
  EXPECT_EQ(i24_at(b, 77), -2097151);
}

TEST(WavWriter, ManyBuffersOfSamplesArriveInOrder) {
  test::TempDir d{"velmora-wav"};
  const fs::path p = d.path() / "long.wav";
  const std::size_t n = 3 * kWavBufferBytes + 17;  // several flushes and a partial one
  {
    auto w = WavWriter::create(p.string(), {1, 8000, 32, WavSampleKind::Float});
    ASSERT_TRUE(w.ok());
    for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(w->write_f32(static_cast<float>(i)).ok());
    // One channel, so frames and samples count the same.
    EXPECT_EQ(w->frames_written(), n);
  }  // dropped unfinalised: finalises itself
  const std::string b = bytes_of(p);
  ASSERT_EQ(b.size(), 68 + 4 * n);
  EXPECT_EQ(u32_at(b, 64), 4 * n);
  for (std::size_t i = 0; i < n; i += 997) {
    float v;
    // The copy avoids an unaligned float read. It takes the bytes in host order, so the comparison
    // expects a little-endian machine.
    std::memcpy(&v, b.data() + 68 + 4 * i, 4);
    EXPECT_EQ(v, static_cast<float>(i));
  }
}

TEST(WavWriter, BulkConversionAcrossBuffersKeepsEverySample) {
  test::TempDir d{"velmora-wav"};
  const fs::path p = d.path() / "bulk.wav";
  std::vector<float> s(3 * kWavBufferBytes + 5);
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(i % 1000) / 1000.0f - 0.5f;
  {
    auto w = WavWriter::create(p.string(), {1, 48000, 24, WavSampleKind::Int});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE(w->write_floats(s.data(), 7).ok());  // a run that leaves the buffer part full
    ASSERT_TRUE(w->write_floats(s.data() + 7, s.size() - 7).ok());
    ASSERT_TRUE(w->finalize().ok());
  }
  const std::string b = bytes_of(p);
  // Three bytes per sample make the data odd exactly when the sample count is odd, and then one
  // pad byte follows.
  ASSERT_EQ(b.size(), 68 + 3 * s.size() + (s.size() & 1));
  for (std::size_t i = 0; i < s.size(); ++i) ASSERT_EQ(i24_at(b, 68 + 3 * i), wav_i24_from_float(s[i])) << i;
}

TEST(WavWriter, KnownLengthNeedsNoSeekSoAPipeTakesTheFile) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  {
    auto w = WavWriter::on_descriptor(fds[1], {2, 48000, 16, WavSampleKind::Int}, 2);
    ASSERT_TRUE(w.ok()) << w.error();
    const float s[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    ASSERT_TRUE(w->write_floats(s, 4).ok());
    ASSERT_TRUE(w->finalize().ok());
  }
  ::close(fds[1]);
  std::string b(200, '\0');
  // The writer has already put all 52 bytes into the pipe, so one read can return the header and
  // both frames.
  const ssize_t got = ::read(fds[0], b.data(), b.size());
  ::close(fds[0]);
  ASSERT_EQ(got, 44 + 8);
  EXPECT_EQ(u32_at(b, 40), 8u);
  // A different count than announced must seek, which a pipe refuses.
  ASSERT_EQ(::pipe(fds), 0);
  auto w = WavWriter::on_descriptor(fds[1], {2, 48000, 16, WavSampleKind::Int}, 5);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->finalize().ok());
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(WavWriter, ErrorsAreReturned) {
  auto missing = WavWriter::create("/nonexistent-dir/x.wav", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Every write failure comes back, by the flush that hits it or at the end.
  auto full = WavWriter::create("/dev/full", {2, 48000, 32, WavSampleKind::Float});
  ASSERT_TRUE(full.ok()) << full.error();
  bool failed = false;
  // /dev/full opens normally but refuses writes, so the error appears once the buffer is flushed;
  // the loop allows 40000 bytes for that.
  for (int i = 0; i < 10000 && !failed; ++i) failed = !full->write_f32(0.0f).ok();
  EXPECT_TRUE(failed);
  auto end = full->finalize();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error(), "No space left on device (os error 28)");
  // A length the 32-bit sizes cannot hold is refused before any byte.
  auto huge = WavWriter::on_descriptor(1, {2, 48000, 32, WavSampleKind::Float}, std::uint64_t{1} << 29);
  // 2^29 frames of 8 bytes are 2^32 bytes, one more than a 32-bit field can hold.
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), kWavTooLarge);
  // The limit is 4294967258 bytes, made even to leave room for padding. At 4 bytes a frame,
  // 1073741814 frames fit and one more does not.
  EXPECT_TRUE(wav_frames_fit(render_wav_spec(2, 48000, 16), ((0xFFFFFFFFull - 36) & ~1ull) / 4));
  EXPECT_FALSE(wav_frames_fit(render_wav_spec(2, 48000, 16), ((0xFFFFFFFFull - 36) & ~1ull) / 4 + 1));
  EXPECT_FALSE(wav_frames_fit(render_wav_spec(2, 48000, 24), std::uint64_t{1} << 30));
  EXPECT_EQ(wav_max_data_bytes(render_wav_spec(2, 48000, 16)), (0xFFFFFFFFull - 36) & ~1ull);
  EXPECT_EQ(wav_max_data_bytes(render_wav_spec(2, 48000, 24)), (0xFFFFFFFFull - 60) & ~1ull);
}

}  // namespace
}  // namespace velmora
