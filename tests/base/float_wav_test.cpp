// The taps' float-WAV files and the little-endian helpers under them: the
// exact header bytes, the samples as written, and the system error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/little_endian.hpp"
#include "base/wav_writer.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// A file that cannot be opened gives an empty vector and no error, so the tests check the size
// before they slice the bytes.
std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The lowest byte comes first: 1.0f has the bits 0x3F800000 and is stored as 00 00 80 3F. The
// three values start at offsets 0, 2 and 6, where the readers pick them up.
TEST(LittleEndian, WritersAndReadersAgree) {
  std::vector<std::uint8_t> b;
  append_le16(b, 0xBEEF);
  append_le32(b, 0x01020304);
  append_le_f32(b, 1.0f);
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(load_le16(b.data()), 0xBEEF);
  EXPECT_EQ(load_le32(b.data() + 2), 0x01020304u);
  EXPECT_EQ(load_le_f32(b.data() + 6), 1.0f);
  // The high bit of the last byte must arrive as bit 63.
  const std::uint8_t wide[] = {1, 2, 3, 4, 5, 6, 7, 0x80};
  EXPECT_EQ(load_le64(wide), 0x8007060504030201ull);
  std::string s;
  append_le32(s, 0xFFFFFFFFu);
  EXPECT_EQ(s, std::string(4, '\xff'));
  // The stores take 2, 3 and 4 bytes at offsets 0, 2 and 5, filling the nine bytes exactly.
  std::uint8_t in_place[9] = {};
  store_le16(in_place, 0xBEEF);
  store_le24(in_place + 2, 0x00ABCDEF);
  store_le32(in_place + 5, 0x01020304);
  EXPECT_EQ(std::vector<std::uint8_t>(in_place, in_place + 9),
            (std::vector<std::uint8_t>{0xEF, 0xBE, 0xEF, 0xCD, 0xAB, 0x04, 0x03, 0x02, 0x01}));
}

// The plain 44-byte header of `data_bytes` bytes of stereo float frames.
std::vector<std::uint8_t> float_wav_header(std::uint32_t data_bytes, std::uint32_t rate) {
  std::vector<std::uint8_t> h = {'R', 'I', 'F', 'F'};
  // The RIFF size leaves out its own first 8 bytes, so it is 44 - 8 = 36 plus the data.
  append_le32(h, 36 + data_bytes);
  for (char c : std::string("WAVEfmt ")) h.push_back(static_cast<std::uint8_t>(c));
  append_le32(h, 16);
  // Format 3 is IEEE float. A frame is two channels of 4 bytes, hence the 8 in the byte rate and
  // the block size below.
  append_le16(h, 3);
  append_le16(h, 2);
  append_le32(h, rate);
  append_le32(h, rate * 8);
  append_le16(h, 8);
  append_le16(h, 32);
  for (char c : std::string("data")) h.push_back(static_cast<std::uint8_t>(c));
  append_le32(h, data_bytes);
  return h;
}

// The bytes are spelled out by hand so that float_wav_header, which the next test relies on, is
// checked as well. The size field is 36 + 16 = 52.
TEST(FloatWav, HeaderBytes) {
  // 2 frames at 44100 Hz: 16 data bytes.
  const std::vector<std::uint8_t> expected = {'R',  'I',  'F', 'F', 52,   0,    0,    0,   'W', 'A', 'V', 'E',
                                              'f',  'm',  't', ' ', 16,   0,    0,    0,   3,   0,   2,   0,
                                              0x44, 0xAC, 0,   0,   0x20, 0x62, 0x05, 0,  // 44100, 352800
                                              8,    0,    32,  0,   'd',  'a',  't',  'a', 16,  0,   0,   0};
  EXPECT_EQ(float_wav_header(16, 44100), expected);
  test::TempDir tmp("velmora-wav");
  const std::string path = tmp / "two.wav";
  const float lr[] = {0.5f, -0.5f, 0.25f, -0.25f};
  ASSERT_TRUE(write_float_wav(path, lr, 2, 44100).ok());
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 16u);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), expected);
}

TEST(FloatWav, WritesHeaderThenTheSamplesAsTheyAre) {
  test::TempDir tmp("velmora-wav");
  const std::string path = tmp / "out.wav";
  // The new file takes 44 + 24 = 68 bytes, so leftovers of these 200 would show in the size. The
  // temporary stream closes at the end of the statement, before the writer opens the path.
  std::ofstream(path) << std::string(200, 'z');  // an older, longer file is replaced whole
  const float lr[] = {0.5f, -0.25f, 1.0f, -1.0f, 0.0f, 0.125f};
  ASSERT_TRUE(write_float_wav(path, lr, 3, 48000).ok());
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + sizeof lr);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), float_wav_header(sizeof lr, 48000));
  // Comparing raw memory works because the test host stores floats in little-endian order, like
  // the file.
  EXPECT_EQ(std::memcmp(bytes.data() + 44, lr, sizeof lr), 0);

  // Zero frames with a null pointer are accepted and leave just the 44-byte header.
  ASSERT_TRUE(write_float_wav(path, nullptr, 0, 8000).ok());
  EXPECT_EQ(read_file(path), float_wav_header(0, 8000));
}

TEST(FloatWav, FailuresCarryTheSystemText) {
  const float lr[] = {0.0f, 0.0f};
  // The explicit length keeps the NUL inside the path; a C call would stop at it and see only "a",
  // so the writer has to report the path as invalid.
  auto nul = write_float_wav(std::string("a\0b", 3), lr, 1, 48000);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");
  auto missing = write_float_wav("/no/such/dir/x.wav", lr, 1, 48000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora
