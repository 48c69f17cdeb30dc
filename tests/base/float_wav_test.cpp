// The float-WAV writer and the little-endian helpers under it: the exact
// header bytes, the samples as written, and the system error texts.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/float_wav.hpp"
#include "base/little_endian.hpp"

namespace velmora {
namespace {

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::string temp_dir() {
  char tmpl[] = "/tmp/velmora_wav_XXXXXX";
  const char* d = ::mkdtemp(tmpl);
  return d ? d : "/tmp";
}

TEST(LittleEndian, WritersAndReadersAgree) {
  std::vector<std::uint8_t> b;
  append_le16(b, 0xBEEF);
  append_le32(b, 0x01020304);
  append_le_f32(b, 1.0f);
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0xEF, 0xBE, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(load_le16(b.data()), 0xBEEF);
  EXPECT_EQ(load_le32(b.data() + 2), 0x01020304u);
  EXPECT_EQ(load_le_f32(b.data() + 6), 1.0f);
  const std::uint8_t wide[] = {1, 2, 3, 4, 5, 6, 7, 0x80};
  EXPECT_EQ(load_le64(wide), 0x8007060504030201ull);
  std::string s;
  append_le32(s, 0xFFFFFFFFu);
  EXPECT_EQ(s, std::string(4, '\xff'));
}

TEST(FloatWav, HeaderBytes) {
  // 2 frames at 44100 Hz: 16 data bytes.
  const std::vector<std::uint8_t> expected = {
      'R', 'I', 'F', 'F', 52, 0, 0, 0,  'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
      16,  0,   0,   0,   3,  0, 2, 0,  0x44, 0xAC, 0, 0, 0x20, 0x62, 0x05, 0,  // 44100, 352800
      8,   0,   32,  0,   'd', 'a', 't', 'a', 16, 0, 0, 0};
  EXPECT_EQ(float_wav_header(16, 44100), expected);
  const auto big = float_wav_header(kFloatWavMaxDataBytes, 48000);
  ASSERT_EQ(big.size(), kFloatWavHeaderBytes);
  EXPECT_EQ(load_le32(big.data() + 4), 0xFFFFFFF0u + 36);
  EXPECT_EQ(load_le32(big.data() + 40), 0xFFFFFFF0u);
}

TEST(FloatWav, WritesHeaderThenTheSamplesAsTheyAre) {
  const std::string path = temp_dir() + "/out.wav";
  std::ofstream(path) << std::string(200, 'z');  // an older, longer file is replaced whole
  const float lr[] = {0.5f, -0.25f, 1.0f, -1.0f, 0.0f, 0.125f};
  ASSERT_TRUE(write_float_wav(path, lr, 3, 48000).ok());
  const auto bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + sizeof lr);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 44), float_wav_header(sizeof lr, 48000));
  EXPECT_EQ(std::memcmp(bytes.data() + 44, lr, sizeof lr), 0);

  ASSERT_TRUE(write_float_wav(path, nullptr, 0, 8000).ok());
  EXPECT_EQ(read_file(path), float_wav_header(0, 8000));
  std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(FloatWav, FailuresCarryTheSystemText) {
  const float lr[] = {0.0f, 0.0f};
  auto nul = write_float_wav(std::string("a\0b", 3), lr, 1, 48000);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");
  auto missing = write_float_wav("/no/such/dir/x.wav", lr, 1, 48000);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora
