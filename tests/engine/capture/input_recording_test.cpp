// Recording a capture device: sample conversions, the limit, the queue to
// the file writer, the session commands and every error of a recording.
#include "engine/capture/input_recording.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "base/float_text.hpp"
#include "engine/audio/audio_fake_backend.hpp"
#include "engine/capture/fake_capture.hpp"
#include "engine/capture/input_commands.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using audio::CaptureSampleFormat;
using testing::FakeCaptureBackend;

// ------------------------------------------------------------ conversions

TEST(InputSamples, DeviceSamplesAndFileSamplesByTable) {
  // Signed samples are divided by 32767, so the positive end is exactly 1 and -32768 lands just
  // past -1: -32768 / 32767 = -1.0000305.
  EXPECT_FLOAT_EQ(input_sample_from_i16(-32768), -1.0000305f);
  EXPECT_FLOAT_EQ(input_sample_from_i16(32767), 1.0f);
  // Unsigned samples are centred on 32768 and divided by 32768, so here the negative end is exact
  // and the top falls short: 32767 / 32768 = 0.9999695.
  EXPECT_FLOAT_EQ(input_sample_from_u16(0), -1.0f);
  EXPECT_FLOAT_EQ(input_sample_from_u16(65535), 0.9999695f);
  EXPECT_EQ(input_sample_from_u16(32768), 0.0f);

  // One float and what it must become in a 16-bit and in a 24-bit file.
  struct Case {
    float x;
    std::int16_t i16;
    std::int32_t i24;
  };
  // Scales are 32767 and 8388607, and what goes beyond is clamped. The first row is about
  // -1.0000305: it still fits 16 bits as -32768, but in 24 bits it is cut to -8388607. Half a
  // 16-bit step is 8388607 / 65534, or 128, in 24 bits. Not-a-number becomes silence.
  const Case cases[] = {
      {input_sample_from_i16(-32768), -32768, -8388607},
      {1.0f, 32767, 8388607},
      {-1.0f, -32767, -8388607},
      {2.0f, 32767, 8388607},
      {-2.0f, -32768, -8388607},  // the 24-bit range is symmetric
      {0.5f / 32767.0f, 1, 128},  // halves round away from zero
      {-0.5f / 32767.0f, -1, -128},
      {NAN, 0, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(input_i16_sample(c.x), c.i16) << c.x;
    EXPECT_EQ(input_i24_sample(c.x), c.i24) << c.x;
  }
  // Every 16-bit device sample comes back unchanged in a 16-bit file.
  for (int v = -32768; v <= 32767; ++v)
    ASSERT_EQ(input_i16_sample(input_sample_from_i16(static_cast<std::int16_t>(v))), v);
}

// Names must match exactly, with no trimming. A plain header has 20 + 16 + 8 = 44 bytes. More than
// two channels, 24 bits or floats take the 40-byte format chunk, giving 20 + 40 + 8 = 68.
TEST(InputFormat, NamesAndHeaders) {
  struct Case {
    const char* text;
    std::optional<InputFormat> f;
  };
  const Case cases[] = {{"16", InputFormat::I16},  {"i16", InputFormat::I16},   {"16bit", InputFormat::I16},
                        {"24", InputFormat::I24},  {"i24", InputFormat::I24},   {"24bit", InputFormat::I24},
                        {"f32", InputFormat::F32}, {"float", InputFormat::F32}, {"wav", std::nullopt},
                        {" f32", std::nullopt},    {"32", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(input_format_from_text(c.text), c.f) << c.text;
  EXPECT_EQ(wav_header_bytes(input_wav_spec(InputFormat::I16, 2, 48000)), 44u);
  EXPECT_EQ(wav_header_bytes(input_wav_spec(InputFormat::I16, 3, 48000)), 68u);
  EXPECT_EQ(wav_header_bytes(input_wav_spec(InputFormat::I24, 2, 48000)), 68u);
  EXPECT_EQ(wav_header_bytes(input_wav_spec(InputFormat::F32, 1, 48000)), 68u);
}

TEST(RecordingLimit, ByTable) {
  // The limit counts samples over all channels, not frames: 1.5 s at 48000 Hz is 72000 frames,
  // times 2 channels is 144000. No value means the recording runs until stopped, which is also
  // what zero, negative and not-a-number seconds give. A product too large for 64 bits saturates
  // instead of wrapping.
  struct Case {
    std::optional<float> s;
    std::uint32_t rate;
    std::uint16_t ch;
    std::optional<std::uint64_t> limit;
  };
  const Case cases[] = {
      {1.5f, 48000, 2, 144000},
      {2.0f, 48000, 2, 192000},
      {1e-9f, 48000, 2, 0},  // shorter than a frame: F = 0
      {0.0f, 48000, 2, std::nullopt},
      {-1.0f, 48000, 2, std::nullopt},
      {NAN, 48000, 2, std::nullopt},
      {std::nullopt, 48000, 2, std::nullopt},
      {INFINITY, 48000, 2, UINT64_MAX},
      {1e30f, 48000, 1, UINT64_MAX},
  };
  // The -99 only labels a failure of the row without seconds.
  for (const Case& c : cases) EXPECT_EQ(recording_limit(c.s, c.rate, c.ch), c.limit) << (c.s ? *c.s : -99.0f);
}

// ------------------------------------------------------------- callback

struct CallbackFixture {
  // The state the callback works on; tests set its fields before the first call and read them back
  // afterwards.
  std::shared_ptr<CaptureShared> c;
  // The default queue holds 65536 samples, far more than these tests push, so it fills up only
  // where a test asks for a small one.
  explicit CallbackFixture(std::size_t ch = 2, std::size_t queue = 1 << 16) {
    c = std::make_shared<CaptureShared>(queue);
    c->channels = ch;
  }
  // Empties the queue, so a second call returns just what was pushed in between. The vector is
  // sized to the full capacity first because the pop writes straight into it.
  std::vector<float> drained() {
    std::vector<float> out(c->queue.capacity());
    out.resize(c->queue.pop(out.data(), out.size()));
    return out;
  }
};

TEST(InputCallback, CountsPeaksAndStopsAtTheLimit) {
  CallbackFixture f;
  // Six samples are three stereo frames; the buffer brings a fourth, louder one.
  f.c->limit = 6;
  const std::vector<float> buf = {0.1f, -0.25f, 0.2f, 0.0f, 0.05f, 0.0f, 0.9f, 0.9f};
  input_data_callback(*f.c, buf.data(), buf.size());
  EXPECT_EQ(f.c->samples_written->load(), 6u);
  EXPECT_TRUE(f.c->stop->load());
  EXPECT_FLOAT_EQ(f.c->peak->load(), 0.25f);  // the frame past the limit is neither written nor metered
  EXPECT_EQ(f.drained(), std::vector<float>(buf.begin(), buf.begin() + 6));
  // Once stopped, nothing more is taken.
  input_data_callback(*f.c, buf.data(), buf.size());
  EXPECT_EQ(f.c->samples_written->load(), 6u);
}

TEST(InputCallback, ALimitOfZeroWritesOneFrame) {
  CallbackFixture f;
  // This is what a duration shorter than a frame turns into. It must not mean "no limit": one
  // whole frame, two samples here, is taken and then the recording stops.
  f.c->limit = 0;
  const std::vector<float> buf = {0.5f, 0.5f, 0.5f, 0.5f};
  input_data_callback(*f.c, buf.data(), buf.size());
  EXPECT_EQ(f.c->samples_written->load(), 2u);
  EXPECT_TRUE(f.c->stop->load());
}

TEST(InputCallback, SilentBufferKeepsTheLastPeakAndShortFrameCountsWhole) {
  CallbackFixture f;
  const std::vector<float> loud = {0.5f, -0.75f};
  input_data_callback(*f.c, loud.data(), loud.size());
  const std::vector<float> silent = {0.0f, 0.0f, 0.0f};  // one frame and a short one
  // Three samples at two channels are counted as two frames, so the total is 2 + 4 = 6. An
  // all-zero buffer leaves the meter at 0.75 instead of pulling it down to 0.
  input_data_callback(*f.c, silent.data(), silent.size());
  EXPECT_FLOAT_EQ(f.c->peak->load(), 0.75f);
  EXPECT_EQ(f.c->samples_written->load(), 6u);
}

TEST(InputCallback, DeviceFormatsAreConverted) {
  CallbackFixture f(1);
  // The format is looked up on each call, so one fixture can take both kinds of buffer. The queue
  // holds floats whatever the device delivers, and the results line up in push order.
  f.c->device_format = CaptureSampleFormat::I16;
  const std::vector<std::int16_t> s16 = {-32768, 0, 16384};
  input_data_callback(*f.c, s16.data(), s16.size());
  f.c->device_format = CaptureSampleFormat::U16;
  const std::vector<std::uint16_t> u16 = {0, 65535, 32768};
  input_data_callback(*f.c, u16.data(), u16.size());
  const std::vector<float> want = {-1.0000305f, 0.0f, 16384.0f / 32767.0f, -1.0f, 0.9999695f, 0.0f};
  const auto got = f.drained();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_FLOAT_EQ(got[i], want[i]) << i;
}

TEST(InputCallback, MonitorGainScalesOnlyTheRing) {
  CallbackFixture f(1);
  // Setting a ring is what gives the callback a second destination beside the file queue.
  f.c->ring = std::make_shared<InputRing>(1024, 1);
  f.c->monitor_gain = 0.5f;
  const std::vector<float> buf = {0.8f};
  input_data_callback(*f.c, buf.data(), buf.size());
  float mon = 0;
  ASSERT_EQ(f.c->ring->pop_frames(&mon, 1), 1u);
  EXPECT_FLOAT_EQ(mon, 0.4f);
  // The file gets the sample at its own level: 0.8 here, against 0.8 x 0.5 = 0.4 for the listener.
  EXPECT_EQ(f.drained(), std::vector<float>{0.8f});
}

TEST(InputCallback, AFullQueueIsAnErrorNotAGap) {
  // Room for eight samples: the first buffer of six fits and leaves two places.
  CallbackFixture f(2, 8);
  const std::vector<float> six(6, 0.1f);
  input_data_callback(*f.c, six.data(), six.size());
  EXPECT_FALSE(f.c->queue_full.load());
  input_data_callback(*f.c, six.data(), six.size());  // 12 > 8: refused whole
  EXPECT_TRUE(f.c->queue_full.load());
  EXPECT_TRUE(f.c->stop->load());
  // A refused buffer adds nothing to the count, so the count still equals what the writer will
  // find in the queue.
  EXPECT_EQ(f.c->samples_written->load(), 6u);
  EXPECT_EQ(f.drained().size(), 6u);
}

TEST(InputCallback, TheWavSizeLimitStopsLikeALimit) {
  CallbackFixture f;
  // Both limits are in samples. The smaller one ends the recording, and the flag tells the two
  // endings apart.
  f.c->wav_limit = 4;
  f.c->limit = 100;
  const std::vector<float> buf(10, 0.1f);
  input_data_callback(*f.c, buf.data(), buf.size());
  EXPECT_EQ(f.c->samples_written->load(), 4u);
  EXPECT_TRUE(f.c->stop->load());
  EXPECT_TRUE(f.c->reached_wav_limit.load());
  // A limit of the recording's own, reached first, is no WAV limit.
  CallbackFixture g;
  // The limits swap places: 2 is reached before 4, so the flag must stay down.
  g.c->wav_limit = 4;
  g.c->limit = 2;
  input_data_callback(*g.c, buf.data(), buf.size());
  EXPECT_EQ(g.c->samples_written->load(), 2u);
  EXPECT_FALSE(g.c->reached_wav_limit.load());
}

// ------------------------------------------------------------ sessions

struct Wav {
  // For the 40-byte format chunk, bits and subformat come from its extension; otherwise subformat
  // stays 0.
  std::uint16_t format = 0, channels = 0, bits = 0, subformat = 0;
  std::uint32_t rate = 0, data_bytes = 0;
  // Offset of the first sample byte, and the size of the whole file on disk.
  std::size_t header = 0, file_bytes = 0;
  std::vector<float> samples;  // full scale 1.0
};

// Parses the file by fixed offsets, apart from the code under test. It expects the data chunk
// right after the format chunk. A file that is too short or has no RIFF mark gives an all-zero
// result, so the caller's checks fail instead of the read running off the end.
Wav read_wav_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  Wav w;
  w.file_bytes = b.size();
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return w;
  // WAV numbers are little-endian, so they are put together byte by byte, whatever the host's own
  // order.
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
  w.format = u16(20);
  w.channels = u16(22);
  w.rate = u32(24);
  w.bits = u16(34);
  const std::uint32_t fmt_len = u32(16);
  // The longer chunk has the valid bits at 38 and the subformat's leading code at 44, where 1 is
  // PCM and 3 is float.
  if (fmt_len == 40) {
    w.bits = u16(38);
    w.subformat = u16(44);
  }
  // 20 bytes come before the format chunk's body and 8 bytes of data chunk heading follow it; the
  // last four of those are the data length read next.
  w.header = 20 + fmt_len + 8;
  w.data_bytes = u32(w.header - 4);
  // The declared length may exceed what is in the file, so the smaller of the two bounds the
  // loops.
  const std::size_t n = std::min<std::size_t>(w.data_bytes, b.size() - w.header);
  const bool is_float = w.format == 3 || w.subformat == 3;
  const unsigned char* d = b.data() + w.header;
  if (is_float) {
    w.samples.resize(n / 4);
    // Copied rather than cast, because the byte buffer need not be aligned for floats.
    std::memcpy(w.samples.data(), d, w.samples.size() * 4);
  } else if (w.bits == 16) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
      w.samples.push_back(static_cast<std::int16_t>(d[i] | d[i + 1] << 8) / 32768.0f);
  } else if (w.bits == 24) {
    for (std::size_t i = 0; i + 2 < n; i += 3) {
      std::int32_t v = d[i] | d[i + 1] << 8 | d[i + 2] << 16;
      // Extends the sign from bit 23: 0xFFFFFF is 16777215, less 16777216 gives -1.
      if (v & 0x800000) v -= 0x1000000;
      w.samples.push_back(static_cast<float>(v) / 8388608.0f);
    }
  }
  return w;
}

// Runs the session commands against a fake capture device and a fake output, with the files in a
// temporary directory. Both the fixture and the capture state hold the fake device, so a test can
// change its behaviour between commands.
class InputSessions : public ::testing::Test {
 protected:
  std::shared_ptr<FakeCaptureBackend> fake = std::make_shared<FakeCaptureBackend>();
  std::shared_ptr<audio::testing::FakeBackend> out_backend = std::make_shared<audio::testing::FakeBackend>();
  CaptureState capture;
  OutputCells output;
  test::TempDir tmp{"velmora-input"};
  std::filesystem::path dir = tmp.path();

  void SetUp() override {
    capture.backend = fake;
    // Checked before use, because the output cells take the opened value out of the result.
    auto opened = open_default_output(*out_backend, nullptr);
    ASSERT_TRUE(opened);
    output = OutputCells(std::move(opened.value()), out_backend);
  }
  void TearDown() override {
    // Sessions a test left behind go while the output and the directory still exist. Members are
    // destroyed in reverse order, so without this the capture state would outlive both.
    capture.input_sessions.write([](auto& m) { m.clear(); });
  }
  InputStartRequest request(const std::string& name, const std::string& file) {
    InputStartRequest r;
    r.name = name;
    // Relative names go into the temporary directory; absolute paths pass unchanged, and an empty
    // one stays empty so that the missing-file error can be tested.
    r.file = file.empty() || file[0] == '/' ? file : (dir / file).string();
    return r;
  }
  std::string start(const InputStartRequest& r) { return cmd_input_start(r, capture, output); }
  std::uint64_t written(const std::string& name) {
    // The session must still be registered: at() throws for an unknown name, so this has to be
    // read before the stop command.
    return capture.input_sessions.read([&](const auto& m) { return m.at(name)->samples_written->load(); });
  }
  // Polls the stop flag for about four seconds (400 x 10 ms). It waits for a recording to end by
  // itself, through its limit or an error; the session stays registered and still needs its stop
  // command. The failure at the end leaves just this helper, not the calling test.
  void wait_stopped(const std::string& name) {
    for (int i = 0; i < 400; ++i) {
      if (capture.input_sessions.read([&](const auto& m) { return m.at(name)->stop->load(); })) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "recording '" << name << "' never stopped";
  }
};

TEST_F(InputSessions, RequestErrorsInTheirOrder) {
  // Two of the fake's devices are spoiled, one for the query error and one for the zero channels;
  // requests that name neither are unaffected.
  fake->query_errors["Line In"] = "device busy";
  fake->configs["USB Mic Array"] = audio::CaptureConfig{0, 48000, CaptureSampleFormat::F32};
  struct Case {
    const char* what;
    // Breaks a request that is otherwise valid. Rows that break two things at once fix which check
    // comes first.
    std::function<void(InputStartRequest&)> edit;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"no name, no file",
       [](auto& r) {
         r.name.clear();
         r.file.clear();
       },
       "Error: input_start requires a name"},
      {"no file", [](auto& r) { r.file.clear(); }, "Error: input_start requires a file path"},
      {"no match (before the buffer check)",
       [](auto& r) {
         r.input_device = "Nope";
         r.input_buffer_size = 0;
       },
       "Error: input device matching 'Nope' not found"},
      {"query fails", [](auto& r) { r.input_device = "line"; },
       "Error: failed to query input device 'Line In': device busy"},
      {"buffer 0 (before zero channels)",
       [](auto& r) {
         r.input_device = "usb";
         r.input_buffer_size = 0;
       },
       "Error: buffer_size must be > 0"},
      {"zero channels", [](auto& r) { r.input_device = "USB"; },
       "Error: input device 'USB Mic Array' reported zero channels"},
      {"unknown format", [](auto& r) { r.input_format = "WAV"; }, "Error: unknown input_format 'wav'"},
  };
  for (const Case& c : cases) {
    // A fresh request per row, so one row's edits do not reach the next. The name can be reused
    // because a refused start gives it back.
    auto r = request("mic", "take.wav");
    c.edit(r);
    EXPECT_EQ(start(r), c.reply) << c.what;
  }
  // A failing device list is not reported as such here: the start just finds no match, even for
  // "default".
  fake->list_error = "cannot list devices";
  auto r = request("mic", "take.wav");
  r.input_device = "default";
  EXPECT_EQ(start(r), "Error: input device matching 'default' not found");
  // Nothing was registered and the name stayed free.
  EXPECT_EQ(cmd_input_list(capture), "No active input sessions");
  EXPECT_FALSE(std::filesystem::exists(dir / "take.wav"));
}

TEST_F(InputSessions, RepliesNameTheDeviceAndTheOptions) {
  fake->sine_hz = 440;
  auto r = request("mic", "take.wav");
  const std::string path = r.file;
  // With no device, format or options given, the reply shows the default device and i16, and
  // leaves out the optional parts.
  EXPECT_EQ(start(r), "OK: input 'mic' recording from 'default' -> '" + path + "' (2 ch @ 48000 Hz, fmt i16)");
  EXPECT_EQ(start(r), "Error: input 'mic' already running");
  auto r2 = request("two", "two.wav");
  // Matching ignores case and accepts part of a name. The format ignores case too, and the reply
  // gives it in lower case.
  r2.input_device = "mIC";
  r2.input_format = "F32";
  r2.seconds = 10.0f;
  r2.monitor_gain = 0.5f;
  r2.input_buffer_size = 512;
  EXPECT_EQ(start(r2), "OK: input 'two' recording from 'USB Mic Array' -> '" + r2.file +
                           "' (2 ch @ 48000 Hz, fmt f32, max 10.00s, monitor 0.50x, buffer 512)");
  auto r3 = request("three", "three.wav");
  r3.input_device = "";  // the first device
  // Negative gain and seconds switch their options off instead of being refused, so neither shows
  // up in the reply.
  r3.monitor_gain = -1.0f;
  r3.seconds = -2.0f;
  EXPECT_EQ(start(r3), "OK: input 'three' recording from 'default' -> '" + r3.file + "' (2 ch @ 48000 Hz, fmt i16)");
  const std::string list = cmd_input_list(capture);
  // The recordings are still running, so the seconds and the peak keep changing; the checks leave
  // them out. Lines come in name order: "three" follows "mic" although "two" was started before
  // it.
  EXPECT_NE(list.find("mic -> " + path + " (2 ch @ 48000 Hz, "), std::string::npos) << list;
  EXPECT_NE(list.find("monitor:off)\nthree"), std::string::npos) << list;
  EXPECT_NE(list.find("two -> " + r2.file), std::string::npos) << list;
  EXPECT_NE(list.find("monitor:on)"), std::string::npos) << list;
  for (const char* n : {"mic", "two", "three"})
    EXPECT_EQ(cmd_input_stop(n, capture).rfind(std::string("OK: input '") + n + "' stopped (wrote ", 0), 0u);
  // The streams were built on the chosen devices, one with its own period.
  {
    // The streams are built on the recording threads, so the record of them is read under the
    // fake's lock.
    std::lock_guard lk(fake->gate_mu);
    EXPECT_EQ(fake->built.at("USB Mic Array"), std::optional<std::uint32_t>(512));
    // No period was requested, which is kept apart from a period of any number.
    EXPECT_EQ(fake->built.at("default"), std::nullopt);
  }
  EXPECT_EQ(cmd_input_stop("mic", capture), "Error: input 'mic' not running");
  EXPECT_EQ(cmd_input_stop("", capture), "Error: input_stop requires a name");
}

TEST_F(InputSessions, ListingLineAndSecondsWritten) {
  // A session made by hand, with no thread behind it, keeps the numbers still so the whole line
  // can be compared. 144000 samples / 2 channels / 48000 Hz = 1.50 s.
  auto s = std::make_shared<InputSession>();
  s->path = "take.wav";
  s->samples_written = make_atomic<std::uint64_t>(144000);
  s->peak = make_atomic<float>(0.25f);
  s->stop = make_atomic<bool>(false);
  // The listing says "on" because a sink is present; nothing has to play through it.
  s->monitor = output.current_handle().create_sink().value();
  capture.input_sessions.write([&](auto& m) { m["mic"] = s; });
  EXPECT_EQ(cmd_input_list(capture), "mic -> take.wav (2 ch @ 48000 Hz, 1.50s written, peak 0.250, monitor:on)");
  EXPECT_FLOAT_EQ(input_seconds_written(96000, 2, 48000), 1.0f);
  EXPECT_FLOAT_EQ(input_seconds_written(3, 2, 48000), 1.0f / 48000.0f);  // 3 samples are one frame
}

TEST_F(InputSessions, LimitGivesExactlyItsFramesInEachFormat) {
  fake->sine_hz = 1000;
  fake->speed = 8;
  struct Case {
    const char* format;
    std::uint16_t tag, bits, subformat;
    std::size_t header;
  };
  // Tag 1 is plain PCM. 0xFFFE marks the extensible header, where the subformat says what the
  // samples are.
  const Case cases[] = {{"i16", 1, 16, 0, 44}, {"i24", 0xFFFE, 24, 1, 68}, {"f32", 0xFFFE, 32, 3, 68}};
  for (const Case& c : cases) {
    auto r = request(c.format, std::string(c.format) + ".wav");
    r.input_format = c.format;
    r.seconds = 1.5f;
    ASSERT_EQ(start(r).rfind("OK: ", 0), 0u);
    wait_stopped(c.format);
    // Read before the stop, which removes the session.
    EXPECT_EQ(written(c.format), 144000u);
    EXPECT_EQ(cmd_input_stop(c.format, capture),
              "OK: input '" + std::string(c.format) + "' stopped (wrote 1.50s to " + r.file + ")");
    const Wav w = read_wav_file(r.file);
    EXPECT_EQ(w.format, c.tag) << c.format;
    EXPECT_EQ(w.bits, c.bits) << c.format;
    EXPECT_EQ(w.subformat, c.subformat) << c.format;
    EXPECT_EQ(w.header, c.header) << c.format;
    EXPECT_EQ(w.channels, 2);
    EXPECT_EQ(w.rate, 48000u);
    ASSERT_EQ(w.samples.size(), 144000u) << c.format;
    // Nothing follows the samples. For i16 that is 44 + 144000 x 2 = 288044 bytes.
    EXPECT_EQ(w.file_bytes, w.header + w.data_bytes);
    float peak = 0;
    for (float x : w.samples) peak = std::max(peak, std::fabs(x));
    // The fake's sine peaks at 0.5. The tolerance covers rounding and the file scale of 32767
    // being read back with 32768.
    EXPECT_NEAR(peak, 0.5f, 0.001f) << c.format;
    EXPECT_FLOAT_EQ(w.samples[0], w.samples[1]);  // both channels
  }
}

TEST_F(InputSessions, StopCompletesTheFileAfterTheStreamIsGone) {
  fake->sine_hz = 440;
  auto r = request("mic", "take.wav");
  r.input_format = "f32";
  ASSERT_EQ(start(r).rfind("OK: ", 0), 0u);
  // Real time has to pass, since no limit is set and the recording would go on until stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const std::string reply = cmd_input_stop("mic", capture);
  EXPECT_TRUE(fake->stream_dropped.load());
  const Wav w = read_wav_file(r.file);
  // Everything counted reached the file, and the header says so.
  const std::size_t frames = w.samples.size() / 2;
  // 4800 frames are 0.1 s, half of the time slept, which leaves room for a slow start.
  EXPECT_GT(frames, 4800u);
  // The expected seconds come from the file's own length, so a sample that was counted but not
  // written would show up here.
  EXPECT_EQ(reply, "OK: input 'mic' stopped (wrote " + fixed_decimal_text(static_cast<float>(frames) / 48000.0f, 2) +
                       "s to " + r.file + ")");
  EXPECT_EQ(w.file_bytes, w.header + w.data_bytes);
}

TEST_F(InputSessions, RecordingErrorsAreReportedAndTheStopSaysIncomplete) {
  // The same line must appear on stderr and inside the reply to the stop. header_only marks
  // failures before the first sample, which leave a file with a header and no data.
  struct Case {
    const char* what;
    std::function<void(FakeCaptureBackend&, InputStartRequest&)> setup;
    std::string stderr_line;
    bool header_only;
  };
  const std::vector<Case> cases = {
      {"I32 device", [](auto& f, auto&) { f.config.format = CaptureSampleFormat::I32; },
       "input 'mic' stream build failed: unsupported input sample format I32", true},
      {"stream build fails", [](auto& f, auto&) { f.build_error = "device vanished"; },
       "input 'mic' stream build failed: device vanished", true},
      {"stream start fails", [](auto& f, auto&) { f.start_error = "cannot start capture"; },
       "input 'mic' stream start failed: cannot start capture", true},
      {"disk full",
       [](auto& f, auto& r) {
         f.sine_hz = 440;
         f.speed = 4;
         r.file = "/dev/full";
       },
       "input 'mic' write failed on '/dev/full': No space left on device (os error 28)", false},
      {"disk full at the end",  // so few samples that only finalising writes them
       [](auto& f, auto& r) {
         f.script.push_back(FakeCaptureBackend::buffer_of(std::vector<float>(100, 0.5f)));
         r.file = "/dev/full";
       },
       "input 'mic' failed to finalise '/dev/full': No space left on device (os error 28)", false},
  };
  for (const Case& c : cases) {
    // A new fake per row, so that an error set by one does not linger; the capture state holds the
    // old one until it is replaced.
    fake = std::make_shared<FakeCaptureBackend>();
    capture.backend = fake;
    auto r = request("mic", "take.wav");
    c.setup(*fake, r);
    ::testing::internal::CaptureStderr();
    // The start still answers OK, because these failures happen on the recording thread after the
    // reply.
    EXPECT_EQ(start(r).rfind("OK: input 'mic' recording", 0), 0u) << c.what;
    // Only the row with exactly this name waits longer: its write has to fail while recording,
    // before the stop gets to finalising.
    if (std::string(c.what) == "disk full") std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    // Both rows on /dev/full are left out, since samples do arrive there and the seconds need not
    // be 0.00.
    if (std::string(c.what).rfind("disk full", 0) != 0) {
      EXPECT_NE(cmd_input_list(capture).find("0.00s written"), std::string::npos) << c.what;
    }
    // Stop comes before the captured text is fetched, because a finalising error is printed only
    // once the recording ends.
    const std::string reply = cmd_input_stop("mic", capture);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.stderr_line + "\n"), std::string::npos) << c.what << ": " << err;
    EXPECT_EQ(reply, "Error: input 'mic' stopped, '" + r.file + "' incomplete: " + c.stderr_line) << c.what;
    // /dev/full must not be read back: it supplies zero bytes without end.
    if (c.header_only) {
      const Wav w = read_wav_file(r.file);
      EXPECT_EQ(w.file_bytes, 44u) << c.what;
      EXPECT_EQ(w.data_bytes, 0u) << c.what;
    }
  }
}

TEST_F(InputSessions, AFileThatCannotBeCreatedIsTheStartsError) {
  auto r = request("mic", "take.wav");
  // The file is created during the start itself, so this error becomes the reply, unlike a stream
  // that fails to build.
  r.file = "/nonexistent-dir/take.wav";
  EXPECT_EQ(start(r),
            "Error: input 'mic' failed to create '/nonexistent-dir/take.wav': No such file or directory (os error 2)");
  EXPECT_EQ(cmd_input_list(capture), "No active input sessions");
  // The name is free again.
  EXPECT_EQ(start(request("mic", "take.wav")).rfind("OK: input 'mic' recording", 0), 0u);
  EXPECT_EQ(cmd_input_stop("mic", capture).rfind("OK: ", 0), 0u);
}

TEST_F(InputSessions, AWriterTooFarBehindIsAWriteError) {
  // One device buffer of three seconds does not fit the two-second queue.
  fake->script.push_back(FakeCaptureBackend::buffer_of(std::vector<float>(3 * 48000 * 2, 0.25f)));
  auto r = request("mic", "take.wav");
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(start(r).rfind("OK: ", 0), 0u);
  // The queue refuses the buffer whole, 288000 samples against 192000, and that sets the stop flag
  // with no command given.
  wait_stopped("mic");
  const std::string reply = cmd_input_stop("mic", capture);
  const std::string err = ::testing::internal::GetCapturedStderr();
  const std::string line =
      "input 'mic' write failed on '" + r.file + "': the file writer fell more than two seconds behind the capture";
  EXPECT_NE(err.find(line), std::string::npos) << err;
  EXPECT_EQ(reply, "Error: input 'mic' stopped, '" + r.file + "' incomplete: " + line);
}

TEST_F(InputSessions, ThreadThatCannotStartRegistersNothing) {
  // Stands in for the system refusing another thread.
  capture.start_thread = [](std::function<void()>) -> Result<std::thread> {
    return err("Resource temporarily unavailable");
  };
  auto r = request("mic", "take.wav");
  // A monitor is requested so that a sink already exists when the thread fails and has to be
  // cleaned up.
  r.monitor_gain = 1.0f;
  EXPECT_EQ(start(r), "Error: failed to start recording for input 'mic': Resource temporarily unavailable");
  EXPECT_EQ(cmd_input_list(capture), "No active input sessions");
  EXPECT_EQ(cmd_input_stop("mic", capture), "Error: input 'mic' not running");
  // The monitor's sink was stopped again, and the name is free.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The pause before this gives the mixer time to let go of the stopped sink.
  EXPECT_EQ(output.current_handle().mixer()->active_sinks(), 0u);
  // With the real launcher back, the same request must work, which shows that neither the name nor
  // the file was left occupied.
  capture.start_thread = &start_recording_thread;
  fake->sine_hz = 440;
  EXPECT_EQ(start(r).rfind("OK: ", 0), 0u);
}

TEST_F(InputSessions, TwoConcurrentStartsOfOneNameGiveOneOk) {
  fake->sine_hz = 440;
  // The gate holds device queries, which keeps the winning start between taking the name and
  // registering its session.
  fake->close_gate();
  std::string a, b;
  std::atomic<int> answered{0};
  std::latch go(2);
  std::thread ta([&] {
    go.arrive_and_wait();
    a = start(request("mic", "a.wav"));
    ++answered;
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    b = start(request("mic", "b.wav"));
    ++answered;
  });
  // One start holds the name while it queries its device; the other is
  // refused at once, and the held name is neither listed nor stoppable.
  fake->wait_queries(1);
  // Up to a second for the loser's answer. The winner cannot answer yet, so the count has to be
  // exactly one.
  for (int i = 0; i < 200 && answered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(answered.load(), 1);
  EXPECT_EQ(cmd_input_list(capture), "No active input sessions");
  EXPECT_EQ(cmd_input_stop("mic", capture), "Error: input 'mic' not running");
  // Must come before the joins, or the winner would wait at the gate and its thread would never
  // finish.
  fake->open_gate();
  ta.join();
  tb.join();
  // Either thread may win, so the replies are checked as a pair.
  const int oks = (a.rfind("OK: ", 0) == 0) + (b.rfind("OK: ", 0) == 0);
  EXPECT_EQ(oks, 1) << a << " / " << b;
  EXPECT_TRUE(a == "Error: input 'mic' already running" || b == "Error: input 'mic' already running") << a << b;
  EXPECT_NE(cmd_input_list(capture).find("mic -> "), std::string::npos);
}

TEST_F(InputSessions, MonitorSinkFailureLeavesTheRecordingWithoutMonitor) {
  // An output that cannot be opened again.
  auto failing = std::make_shared<audio::testing::FakeBackend>();
  failing->open_errors["default"] = "no such device";
  failing->listed = std::nullopt;
  // Replaces the output opened in SetUp with cells that hold none, so the monitor has to open one
  // and runs into the error.
  output = OutputCells();
  output.backend = failing;
  fake->sine_hz = 440;
  auto r = request("mic", "take.wav");
  r.monitor_gain = 0.5f;
  ::testing::internal::CaptureStderr();
  // The reply repeats the gain that was requested; the listing further down shows that no monitor
  // is running.
  EXPECT_EQ(start(r),
            "OK: input 'mic' recording from 'default' -> '" + r.file + "' (2 ch @ 48000 Hz, fmt i16, monitor 0.50x)");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("input monitor sink failed: "), std::string::npos) << err;
  EXPECT_NE(cmd_input_list(capture).find("monitor:off"), std::string::npos);
  EXPECT_EQ(cmd_input_stop("mic", capture).rfind("OK: ", 0), 0u);
}

TEST_F(InputSessions, DeviceListing) {
  EXPECT_EQ(cmd_input_devices(capture), "default\nUSB Mic Array\nLine In");
  fake->devices.clear();
  EXPECT_EQ(cmd_input_devices(capture), "No input devices found");
  // The list is still empty from the step before, so this also shows that an error wins over "none
  // found".
  fake->list_error = "cannot list devices: No such file or directory";
  EXPECT_EQ(cmd_input_devices(capture), "Error: cannot list devices: No such file or directory");
}

TEST(InputRecordingThread, ReachingTheWavSizeLimitStopsAndSaysSo) {
  auto fake = std::make_shared<FakeCaptureBackend>();
  fake->script.push_back(FakeCaptureBackend::buffer_of(std::vector<float>(100, 0.5f)));
  test::TempDir tmp("velmora-input");
  const std::string dir = tmp.path();
  // The job is handed straight to the thread function, since a start command offers no way to set
  // the WAV limit.
  RecordingJob job;
  job.name = "big";
  job.path = dir + "/big.wav";
  job.format = InputFormat::F32;
  job.shared = std::make_shared<CaptureShared>(1 << 16);
  job.shared->wav_limit = 40;  // as if the 32-bit sizes were this small
  job.outcome = std::make_shared<RecordingOutcome>();
  job.backend = fake;
  // Kept because the job is moved into the thread; these copies are how the results are read
  // afterwards.
  auto shared = job.shared;
  auto outcome = job.outcome;
  ::testing::internal::CaptureStderr();
  std::thread t(input_recording_thread, std::move(job));
  t.join();  // stops on its own
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("input 'big' reached the 4 GiB WAV limit\n"), std::string::npos) << err;
  // Reaching the limit is a normal ending: there is a message but no error, and the 40 samples
  // taken are all in the file.
  EXPECT_FALSE(outcome->error());
  EXPECT_EQ(shared->samples_written->load(), 40u);
  EXPECT_EQ(read_wav_file(dir + "/big.wav").samples.size(), 40u);
}

}  // namespace
}  // namespace velmora
