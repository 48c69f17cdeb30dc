/*
 * Writes small audio files, opens them as streaming sources and compares what comes out with the
 * samples that went in. The fixture builds the files in a temporary directory, and drain() pulls
 * blocks from a source until it reports its end. Two openers are covered: the decoder stream
 * scales 16-bit samples by 32768, while the file stream scales them by 32767 and also reads VWAV
 * containers. Decoding runs on a thread of its own behind a ring, so a short block alone does not
 * mean the end.
 */
#include "engine/tracks/stream_sources.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/loading/vwav/vwav.hpp"
#include "support/temp_dir.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

class StreamSourceTest : public ::testing::Test {
 protected:
  std::string write_file(const std::string& name, const std::string& bytes) {
    const std::string path = dir + "/" + name;
    // Written in binary with an explicit length, so zero bytes inside the data survive. The
    // temporary stream closes the file before the path is returned.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // A 16-bit PCM WAV file.
  std::string write_wav(const std::string& name, const std::vector<std::int16_t>& samples, std::uint16_t channels,
                        std::uint32_t rate) {
    std::string b;
    // Copies the number as it lies in memory, which matches the WAV format on little-endian hosts
    // only.
    auto u16 = [&](std::uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
    auto u32 = [&](std::uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
    const std::uint32_t data = static_cast<std::uint32_t>(samples.size() * 2);
    b += "RIFF";
    // The RIFF size leaves out its own eight bytes: 4 for "WAVE", 24 for the format chunk and 8
    // for the data header make the 36.
    u32(36 + data);
    b += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    // Bytes per second, then bytes per frame, at two bytes a sample: stereo at 22050 Hz gives
    // 88200 and 4.
    u32(rate * channels * 2);
    u16(static_cast<std::uint16_t>(channels * 2));
    u16(16);
    b += "data";
    u32(data);
    b.append(reinterpret_cast<const char*>(samples.data()), data);
    return write_file(name, b);
  }
  // Must stay declared before `dir`, which is initialised from it; members are initialised in the
  // order of their declaration.
  test::TempDir tmp{"velmora-stream"};
  const std::string dir = tmp.path();
};

std::vector<float> drain(audio::Source& src) {
  std::vector<float> out;
  std::vector<float> buf(2 * 256);
  // Bounds the loop, so a source that never finishes leads to a failed size check and not to a
  // hang.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    const std::size_t got = src.render(buf.data(), 256);
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * got));
    // A short block means either the end or a decoder that is behind. What did arrive has been
    // kept already, so the loop only has to wait and ask again.
    if (got < 256) {
      if (src.finished()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return out;
}

std::vector<std::int16_t> test_pcm(std::size_t n) {
  std::vector<std::int16_t> s(n);
  // A sawtooth from -30000 up to at most 29999 in steps of 97. It first wraps at index 619, where
  // 60043 becomes 43 and the sample -29957. Neighbours always differ, so a lost, repeated or
  // swapped sample shows up.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::int16_t>(static_cast<int>((i * 97) % 60000) - 30000);
  return s;
}

TEST_F(StreamSourceTest, DecoderStreamPlaysAStereoFileToItsEnd) {
  const auto pcm = test_pcm(2 * 40000);  // longer than the ring
  auto src = open_decoder_stream_source(write_wav("a.wav", pcm, 2, 22050), nullptr);
  ASSERT_TRUE(src.ok()) << src.error();
  EXPECT_EQ((*src)->sample_rate(), 22050u);
  EXPECT_EQ((*src)->channels(), 2u);
  EXPECT_EQ((*src)->file_channels(), 2u);
  auto out = drain(**src);
  ASSERT_EQ(out.size(), pcm.size());
  // Checks each sample, so a gap or repeat where the ring wraps would be caught and named by its
  // index.
  for (std::size_t i = 0; i < pcm.size(); ++i) ASSERT_FLOAT_EQ(out[i], pcm[i] / 32768.0f) << i;
  EXPECT_TRUE((*src)->finished());
}

TEST_F(StreamSourceTest, FileStreamConvertsSixteenBitByThirtyTwoSevenSixtySevenAndDoublesMono) {
  const auto pcm = test_pcm(5000);
  auto src = open_file_stream_source(write_wav("m.wav", pcm, 1, 8000), nullptr);
  ASSERT_TRUE(src.ok()) << src.error();
  auto out = drain(**src);
  ASSERT_EQ(out.size(), 2 * pcm.size());
  for (std::size_t i = 0; i < pcm.size(); ++i) {
    // The two scales can be told apart at this precision: the first sample, -30000, gives about
    // -0.91556 here and -0.91553 with 32768.
    ASSERT_FLOAT_EQ(out[2 * i], pcm[i] / 32767.0f) << i;
    ASSERT_EQ(out[2 * i], out[2 * i + 1]);
  }
}

TEST_F(StreamSourceTest, WideFilePlaysItsFirstTwoChannels) {
  std::vector<std::int16_t> pcm;
  for (int f = 0; f < 300; ++f)
    pcm.insert(pcm.end(), {static_cast<std::int16_t>(f), static_cast<std::int16_t>(-f), 999});
  auto src = open_decoder_stream_source(write_wav("w.wav", pcm, 3, 8000), nullptr);
  ASSERT_TRUE(src.ok()) << src.error();
  EXPECT_EQ((*src)->file_channels(), 3u);
  auto out = drain(**src);
  // 300 frames of three channels shrink to 300 stereo frames, or 600 samples.
  ASSERT_EQ(out.size(), 600u);
  EXPECT_FLOAT_EQ(out[2 * 100], 100 / 32768.0f);
  EXPECT_FLOAT_EQ(out[2 * 100 + 1], -100 / 32768.0f);
}

TEST_F(StreamSourceTest, VoiceShapesStreamFrames) {
  auto h = standalone_voice_handles();
  // Set before the source is opened, so the gain applies from the first decoded frame.
  h.gain->store(0.5f);
  const auto pcm = test_pcm(2000);
  auto src = open_decoder_stream_source(write_wav("g.wav", pcm, 2, 8000), voice_processor_new(h));
  ASSERT_TRUE(src.ok());
  auto out = drain(**src);
  ASSERT_EQ(out.size(), pcm.size());
  // Sample 10 is -29030, about -0.8859 after scaling, and is heard at half of that. The full gain
  // holds this early in the stream, with no ramp leading up to it.
  EXPECT_FLOAT_EQ(out[10], 0.5f * (pcm[10] / 32768.0f));
}

TEST_F(StreamSourceTest, OpeningErrors) {
  struct Case {
    const char* what;
    bool file_stream;
    std::string name, bytes;
    std::string error_part;
  };
  // The last case has an upper-case extension and gets the container's own error, so the extension
  // selects the VWAV reader whatever its case.
  const Case cases[] = {
      {"text file", false, "t.wav", "hello, not audio at all\n", "unrecognised audio format"},
      {"text file as file stream", true, "t2.wav", "hello, not audio at all\n", "unrecognised audio format"},
      {"vwav that is not one", true, "x.VWAV", "plain text", "not a VWAV file"},
  };
  for (const auto& c : cases) {
    const std::string path = write_file(c.name, c.bytes);
    std::string e;
    if (c.file_stream) {
      auto r = open_file_stream_source(path, nullptr);
      ASSERT_FALSE(r.ok()) << c.what;
      e = r.error();
    } else {
      auto r = open_decoder_stream_source(path, nullptr);
      ASSERT_FALSE(r.ok()) << c.what;
      e = r.error();
    }
    EXPECT_NE(e.find(c.error_part), std::string::npos) << c.what << ": " << e;
  }
  auto missing = open_decoder_stream_source(dir + "/missing.wav", nullptr);
  ASSERT_FALSE(missing.ok());
  // Error 2 is the system's "no such file", which has to come through in the message.
  EXPECT_NE(missing.error().find("(os error 2)"), std::string::npos) << missing.error();
}

TEST_F(StreamSourceTest, DroppingMidStreamStopsTheDecoder) {
  // Five times the length that already overfills the ring in the first test, so the decoder can't
  // be done after a single block.
  const auto pcm = test_pcm(2 * 200000);
  auto src = open_decoder_stream_source(write_wav("long.wav", pcm, 2, 48000), nullptr);
  ASSERT_TRUE(src.ok());
  std::vector<float> buf(512);
  (*src)->render(buf.data(), 256);
  EXPECT_FALSE((*src)->finished());
  // Joins the decoding thread, which is waiting on a full ring; a thread
  // that missed the stop would hang here until the test times out.
  src.value().reset();
  EXPECT_FALSE(src.value());
}

TEST_F(StreamSourceTest, VwavFilePlaysItsOpusPayload) {
  // An Ogg Opus payload made by the ffmpeg program from a generated tone.
  std::vector<std::int16_t> pcm(2 * 9600);
  for (std::size_t i = 0; i < pcm.size() / 2; ++i)
    pcm[2 * i] = pcm[2 * i + 1] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / 48000.0));
  const std::string wav = write_wav("tone.wav", pcm, 2, 48000);
  const std::string ogg = dir + "/tone.ogg";
  // Any failure of the ffmpeg run skips the test, since the encoder is a tool of the host and not
  // what is tested here.
  if (velmora::test::run_quiet({"ffmpeg", "-nostdin", "-y", "-i", wav, "-c:a", "libopus", "-b:a", "96k", ogg}) != 0)
    GTEST_SKIP() << "ffmpeg with libopus is not available";
  auto payload = read_whole_file(ogg);
  ASSERT_TRUE(payload.ok());
  const auto image = build_vwav_image(*payload, std::string(R"({"bpm":120})"));
  const std::string vwav = write_file("tone.vwav", std::string(image.begin(), image.end()));

  auto src = open_file_stream_source(vwav, nullptr);
  ASSERT_TRUE(src.ok()) << src.error();
  // The tone was encoded at 48000 Hz, which is also the rate at which Opus is decoded.
  EXPECT_EQ((*src)->sample_rate(), 48000u);
  auto out = drain(**src);
  // About the 9600 frames that went in (the codec pads and trims a little).
  EXPECT_NEAR(static_cast<double>(out.size() / 2), 9600.0, 1000.0);
  float peak = 0.0f;
  // Skips the first 1000 frames and stops at frame 8000, so the codec's padding and edges don't
  // affect the peak. The tolerance below allows for lossy coding around 0.244.
  for (std::size_t i = 2000; i < out.size() && i < 16000; ++i) peak = std::max(peak, std::fabs(out[i]));
  EXPECT_NEAR(peak, 8000.0f / 32767.0f, 0.05f);

  // The decoder stream does not read VWAV containers.
  EXPECT_FALSE(open_decoder_stream_source(vwav, nullptr).ok());
}

}  // namespace
}  // namespace velmora
