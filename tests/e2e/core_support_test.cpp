// The shared test support checks itself: WAV files, signal measures and the
// recorder of the private sound server.
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "play_e2e_support.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

// Checks the helpers that the audio tests measure with, so that a failure there can be blamed on
// the engine. WAV files are written, damaged on purpose and read back; the signal measures run on
// sines whose values are known by calculation; and the recorder captures one monitor with a tone
// and one without. The recorder tests depend on the other two groups, since they read the
// recording with read_wav and judge it with the same measures. They are skipped when no PulseAudio
// server is reachable.
TEST(WavFiles, RoundTripFloatAndPcm16) {
  TempDir dir;
  std::vector<float> stereo;
  auto left = sine(440.0, 48000, 0.1, 0.5);
  auto right = sine(1000.0, 48000, 0.1, 0.25);
  for (std::size_t i = 0; i < left.size(); ++i) {
    stereo.push_back(left[i]);
    stereo.push_back(right[i]);
  }
  // 32 bits means float samples and 16 means integer PCM, which the is_float check below relies
  // on.
  for (int bits : {32, 16}) {
    auto path = dir / ("t" + std::to_string(bits) + ".wav");
    ASSERT_TRUE(write_wav(path, stereo, 48000, 2, bits));
    std::string error;
    auto w = read_wav(path, &error);
    ASSERT_TRUE(w.has_value()) << error;
    EXPECT_EQ(w->sample_rate, 48000);
    EXPECT_EQ(w->channels, 2);
    EXPECT_EQ(w->bits, bits);
    EXPECT_EQ(w->is_float, bits == 32);
    ASSERT_EQ(w->frames(), left.size());
    // Float samples must come back exactly, while 16-bit ones may be off by one quantisation step,
    // 1/32768.
    double tol = bits == 32 ? 0.0 : 1.0 / 32768.0;
    for (std::size_t i = 0; i < stereo.size(); ++i) ASSERT_NEAR(w->samples[i], stereo[i], tol) << i;
    // Each channel carries its own tone, so swapped or mixed channels would show up here.
    EXPECT_NEAR(dominant_frequency(w->channel(0), 48000, 100, 2000), 440.0, 1.0);
    EXPECT_NEAR(dominant_frequency(w->channel(1), 48000, 100, 2000), 1000.0, 1.0);
  }
}

TEST(WavFiles, DataSizeOfAStoppedRecordingTakesTheRest) {
  TempDir dir;
  auto path = dir / "open.wav";
  ASSERT_TRUE(write_wav(path, std::vector<float>(100, 0.5f), 48000, 1, 32));
  std::string bytes = read_file(path);
  // Zero the data chunk's size, as a recorder that never finished does.
  auto data = bytes.find("data");
  ASSERT_NE(data, std::string::npos);
  // The chunk's four-byte size follows its four-byte name, so the bytes at offsets 4 to 7 from
  // "data" are cleared.
  for (int i = 0; i < 4; ++i) bytes[data + 4 + i] = 0;
  dir.write("open.wav", bytes);
  auto w = read_wav(path);
  ASSERT_TRUE(w.has_value());
  // The 400 bytes left in the file, at 4 bytes per mono float, make 100 frames.
  EXPECT_EQ(w->frames(), 100u);
}

TEST(WavFiles, RejectsWhatItCannotRead) {
  TempDir dir;
  std::string error;
  EXPECT_FALSE(read_wav(dir.write("a.wav", "not a wav file at all"), &error).has_value());
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(read_wav(dir / "missing.wav").has_value());
  // 24-bit PCM is not among the formats the reader supports.
  ASSERT_TRUE(write_wav(dir / "b.wav", {0.1f, 0.2f}, 48000, 1, 16));
  std::string b = read_file(dir / "b.wav");
  // Offset 34 is the low byte of the field: 12 bytes of RIFF header, 8 of chunk header and 14 into
  // the format data. The high byte is already zero, so the field now reads 24.
  b[34] = 24;  // bits per sample
  EXPECT_FALSE(read_wav(dir.write("b.wav", b), &error).has_value());
}

TEST(SignalMeasures, OnKnownSignals) {
  auto s = sine(440.0, 48000, 1.0, 0.5);
  // A sine of amplitude 0.5 has an RMS of 0.5/√2, about 0.354, and a mean power of 0.5 · 0.5²,
  // which is 0.125.
  EXPECT_NEAR(rms(s), 0.5 / std::sqrt(2.0), 1e-3);
  EXPECT_NEAR(peak(s), 0.5, 1e-3);
  EXPECT_NEAR(goertzel_power(s, 48000, 440.0), 0.125, 0.01);
  EXPECT_LT(goertzel_power(s, 48000, 880.0), 1e-4);
  EXPECT_NEAR(dominant_frequency(s, 48000), 440.0, 1.0);
  // Empty input must give zero and not the result of a division by zero.
  EXPECT_EQ(rms({}), 0.0);
  EXPECT_EQ(peak({}), 0.0);

  // 24000 silent samples at 48000 Hz put the start of the tone at 0.5 s; detection may lag by less
  // than 10 ms.
  std::vector<float> delayed(24000, 0.0f);
  delayed.insert(delayed.end(), s.begin(), s.end());
  auto onset = onset_time(delayed, 48000, 0.1);
  ASSERT_TRUE(onset.has_value());
  EXPECT_GE(*onset, 0.5);
  EXPECT_LT(*onset, 0.51);
  EXPECT_FALSE(onset_time(std::vector<float>(1000, 0.05f), 48000, 0.1).has_value());

  WavData w;
  w.sample_rate = 48000;
  w.channels = 2;
  w.samples = {1.0f, 0.0f, 0.5f, -0.5f};
  EXPECT_EQ(w.frames(), 2u);
  EXPECT_EQ(w.channel(0), (std::vector<float>{1.0f, 0.5f}));
  EXPECT_EQ(w.channel(1), (std::vector<float>{0.0f, -0.5f}));
  // Mono is the mean of the channels: (1 + 0)/2 = 0.5 and (0.5 - 0.5)/2 = 0.
  EXPECT_EQ(w.mono(), (std::vector<float>{0.5f, 0.0f}));
}

TEST(MonitorRecorder, RecordsTheSineSource) {
  if (!pulse_available()) GTEST_SKIP() << "no PulseAudio server reachable (run inside scripts/test.sh)";
  TempDir dir;
  auto path = dir / "sine.wav";
  MonitorRecorder rec;
  // The private server's default input is a steady 440 Hz sine played into
  // the "mic" sink.
  ASSERT_TRUE(rec.start(path, std::string("mic.monitor")));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  rec.stop();
  EXPECT_FALSE(rec.running());
  std::string error;
  auto w = read_wav(path, &error);
  ASSERT_TRUE(w.has_value()) << error;
  EXPECT_EQ(w->sample_rate, 48000);
  EXPECT_EQ(w->channels, 2);
  // Guards the iterator arithmetic below, which steps back 4800 frames from the end.
  ASSERT_GT(w->frames(), 4800u);
  auto mono = w->mono();
  // Only the last 0.1 s is judged, so a silent or unsteady beginning does not matter.
  std::vector<float> tail(mono.end() - 4800, mono.end());
  EXPECT_NEAR(dominant_frequency(tail, 48000, 100, 2000), 440.0, 2.0);
  EXPECT_GT(rms(tail), 0.05);
}

TEST(MonitorRecorder, SilentMonitorWhileNothingPlays) {
  if (!pulse_available()) GTEST_SKIP() << "no PulseAudio server reachable (run inside scripts/test.sh)";
  // A sink of its own: other tests may be playing on the shared one.
  PrivateSink sink;
  ASSERT_TRUE(sink.ok());
  TempDir dir;
  auto path = dir / "quiet.wav";
  MonitorRecorder rec;
  ASSERT_TRUE(rec.start(path, sink.monitor()));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  rec.stop();
  auto w = read_wav(path);
  ASSERT_TRUE(w.has_value());
  // The limit is slightly above zero, so tiny residual noise is tolerated but an audible signal is
  // not.
  EXPECT_LT(peak(w->samples), 0.01);
}

}  // namespace
}  // namespace velmora::test
