// Recording the sound server's input through the engine: each test gives
// the engine a sine source of its own (through PULSE_SOURCE) and checks the
// written file's signal, the session replies and the live monitor on the
// private null sink.
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>

#include "play_e2e_support.hpp"
#include "support/cpu_load.hpp"

namespace velmora::test {
namespace {

// A steady sine of its own frequency as a capture device, for one test: a
// null sink of its own fed by a generator (sox into pacat), recorded from its
// monitor. (The server's sine-source module hands its samples over in blocks
// of about two seconds, so a live monitor of it plays one second on and one
// off.) The generator's two processes are ended by their pids.
class PrivateSine {
 public:
  // Loads the null sink first, then joins the two processes by a pipe. Any early return leaves a
  // member at its empty or -1 default, which ok() reports. The process id and the counter together
  // keep sink names apart between concurrent test programs and between instances in one program.
  explicit PrivateSine(int freq) {
    static int counter = 0;
    sink_ = "velmora_sine_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    auto out = run_capture({"pactl", "load-module", "module-null-sink", "sink_name=" + sink_, "rate=48000"});
    if (!out) return;
    // pactl prints the index of the loaded module; its first line is kept because the destructor
    // needs it to unload the sink.
    module_ = std::string(out->begin(), std::find(out->begin(), out->end(), '\n'));
    int fds[2];
    // Close-on-exec keeps the spare pipe ends out of both children; only the copies made by dup2
    // stay open there. Without it the player would hold a write end of its own input and could
    // never see it end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // A volume of 0.5 makes the sine's peak 0.5, the level the tests measure against.
    generator_ = spawn({"sox", "-q", "-n", "-t", "raw", "-r", "48000", "-c", "2", "-e", "floating-point", "-b", "32",
                        "-", "synth", "sine", std::to_string(freq), "vol", "0.5"},
                       -1, fds[1]);
    player_ = spawn({"pacat", "--playback", "--device=" + sink_, "--raw", "--format=float32le", "--rate=48000",
                     "--channels=2", "--latency-msec=20"},
                    fds[0], -1);
    ::close(fds[0]);
    ::close(fds[1]);
  }
  // Ends and reaps both processes before the sink they play into is unloaded.
  ~PrivateSine() {
    for (pid_t p : {generator_, player_}) {
      // A pid of -1 must not reach kill, where it would address every process this user may
      // signal.
      if (p <= 0) continue;
      ::kill(p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
    if (!module_.empty()) run_capture({"pactl", "unload-module", module_});
  }
  // True once the module is loaded and both processes were spawned; it does not show that samples
  // are already flowing.
  bool ok() const { return !module_.empty() && generator_ > 0 && player_ > 0; }
  std::string name() const { return sink_ + ".monitor"; }

 private:
  // Starts `args` with standard input from `in` and standard output to
  // `out` (-1: /dev/null), standard error to /dev/null.
  static pid_t spawn(const std::vector<std::string>& args, int in, int out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (in >= 0) {
      posix_spawn_file_actions_adddup2(&fa, in, 0);
    } else {
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    }
    if (out >= 0) {
      posix_spawn_file_actions_adddup2(&fa, out, 1);
    } else {
      posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    // posix_spawnp wants pointers to non-const characters. They point into `args`, which outlives
    // the call.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns an error number instead of setting errno, so any non-zero result is
    // turned into the -1 that ok() and the destructor look for.
    if (::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  std::string sink_;
  std::string module_;
  pid_t generator_ = -1;
  pid_t player_ = -1;
};

// Header fields as read from the file, with the samples interleaved and scaled to about -1..1. A
// file that is too short or not RIFF leaves them at zero, so the callers' checks fail on plain
// values.
struct RecordedWav {
  std::uint16_t tag = 0, channels = 0, bits = 0, subformat = 0;
  std::uint32_t rate = 0, data_bytes = 0, fmt_len = 0;
  std::size_t file_bytes = 0;
  std::vector<float> samples;
  // Takes the first sample of each frame: L0 R0 L1 R1 gives L0 L1.
  std::vector<float> left() const {
    std::vector<float> l;
    for (std::size_t i = 0; i + 1 < samples.size(); i += channels) l.push_back(samples[i]);
    return l;
  }
};

// 16-bit, 24-bit and float files, plain or extensible.
RecordedWav read_recording(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), {});
  RecordedWav w;
  w.file_bytes = b.size();
  // 44 bytes is the smallest header read here: 20 up to the format fields, 16 of format and 8 of
  // data chunk header.
  if (b.size() < 44 || std::memcmp(b.data(), "RIFF", 4) != 0) return w;
  auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); };
  auto u32 = [&](std::size_t at) { return static_cast<std::uint32_t>(u16(at) | u16(at + 2) << 16); };
  w.fmt_len = u32(16);
  w.tag = u16(20);
  w.channels = u16(22);
  w.rate = u32(24);
  w.bits = u16(34);
  // A 40-byte format chunk is the extensible form. Its subformat starts 24 bytes into the chunk,
  // at 20 + 24 = 44, and its first two bytes hold the actual format code: 1 for integer PCM, 3 for
  // float.
  if (w.fmt_len == 40) w.subformat = u16(44);
  // Expects the data chunk straight after the format chunk, so samples start at byte 44 for a
  // 16-byte format and at 68 for a 40-byte one. The data length is the last four bytes before
  // them.
  const std::size_t header = 20 + w.fmt_len + 8;
  w.data_bytes = u32(header - 4);
  // The length in the header is capped by the bytes that follow it, so a header promising more
  // than was written does not lead past the buffer.
  const std::size_t n = std::min<std::size_t>(w.data_bytes, b.size() - header);
  const unsigned char* d = b.data() + header;
  if (w.tag == 3 || w.subformat == 3) {
    w.samples.resize(n / 4);
    std::memcpy(w.samples.data(), d, w.samples.size() * 4);
  } else if (w.bits == 16) {
    for (std::size_t i = 0; i + 1 < n; i += 2)
      w.samples.push_back(static_cast<std::int16_t>(d[i] | d[i + 1] << 8) / 32767.0f);
  } else if (w.bits == 24) {
    for (std::size_t i = 0; i + 2 < n; i += 3) {
      std::int32_t v = d[i] | d[i + 1] << 8 | d[i + 2] << 16;
      // Extends the sign of bit 23 to 32 bits: 0xFFFFFF is 16777215, less 16777216 gives -1.
      if (v & 0x800000) v -= 0x1000000;
      w.samples.push_back(static_cast<float>(v) / 8388607.0f);
    }
  }
  return w;
}

// Amplitude ratio to decibels: 0.5 gives -6.02.
double db(double x) { return 20.0 * std::log10(x); }

// Gives each test a sine source of its own frequency. The source is made in options(), because the
// engine needs its name in the environment at start; SetUp relies on options() having been called
// by the time the base SetUp returns.
class InputRecording : public PlayE2E {
 protected:
  static constexpr int kFreq = 523;
  std::unique_ptr<PrivateSine> source;

  EngineOptions options() override {
    // Counts up before use, so the first test in the process gets 523 + 37 = 560 Hz and the second
    // 597 Hz. SetUp works out freq_ from the same count.
    source = std::make_unique<PrivateSine>(kFreq + 37 * (++count_));
    EngineOptions o;
    if (source->ok()) o.set_env["PULSE_SOURCE"] = source->name();
    return o;
  }
  void SetUp() override {
    PlayE2E::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be checked again
    // here.
    if (IsSkipped()) return;
    if (!source || !source->ok()) GTEST_SKIP() << "could not load a private sine source";
    freq_ = kFreq + 37 * count_;
  }
  void TearDown() override {
    PlayE2E::TearDown();
    // The source goes last, so its sink still exists while the base class tears down.
    source.reset();
  }
  std::string path(const std::string& name) { return (*dir / name).string(); }
  // Waits until the session has reached `seconds` written (as listed).
  void wait_written(const std::string& name, double seconds, Millis limit = 10s) {
    // The name goes into the pattern unescaped, so it must hold no characters special to a regular
    // expression.
    const std::regex re(name + R"( -> .* ([0-9.]+)s written)");
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      std::smatch m;
      const std::string list = req(R"({"action":"input_list"})");
      if (std::regex_search(list, m, re) && std::stod(m[1]) >= seconds) return;
      std::this_thread::sleep_for(50ms);
    }
    // Records a failure without ending the test; the caller goes on to its own checks.
    ADD_FAILURE() << "recording '" << name << "' never reached " << seconds << " s";
  }
  int freq_ = kFreq;

 private:
  // Static because googletest builds a new fixture object for each test, and a plain member would
  // start from 0 every time.
  static inline int count_ = 0;
};

TEST_F(InputRecording, LimitedRecordingHoldsExactlyItsFramesOfTheToneInEachFormat) {
  struct Case {
    const char* format;
    std::uint16_t tag, bits, subformat;
    std::uint32_t fmt_len;
  };
  // 16-bit files use the plain 16-byte format chunk with tag 1. The other two carry the extensible
  // tag 0xFFFE, so integer and float differ in the subformat.
  const Case cases[] = {{"i16", 1, 16, 0, 16}, {"i24", 0xFFFE, 24, 1, 40}, {"f32", 0xFFFE, 32, 3, 40}};
  for (const Case& c : cases) {
    const std::string file = path(std::string("take_") + c.format + ".wav");
    const std::string name = std::string("rec_") + c.format;
    ASSERT_EQ(req(R"({"action":"input_start","name":")" + name + R"(","file":)" + q(file) + R"(,"input_format":")" +
                  c.format + R"(","duration":1.5})"),
              "OK: input '" + name + "' recording from 'default' -> '" + file + "' (2 ch @ 48000 Hz, fmt " + c.format +
                  ", max 1.50s)");
    // Reaching the limit does not remove the session: it can still be listed here and is then
    // stopped by name.
    wait_written(name, 1.5);
    EXPECT_EQ(req(R"({"action":"input_stop","name":")" + name + R"("})"),
              "OK: input '" + name + "' stopped (wrote 1.50s to " + file + ")");
    const RecordedWav w = read_recording(file);
    EXPECT_EQ(w.tag, c.tag) << c.format;
    EXPECT_EQ(w.bits, c.bits) << c.format;
    EXPECT_EQ(w.subformat, c.subformat) << c.format;
    EXPECT_EQ(w.fmt_len, c.fmt_len) << c.format;
    EXPECT_EQ(w.channels, 2) << c.format;
    EXPECT_EQ(w.rate, 48000u) << c.format;
    // 1.5 s at 48000 Hz is 72000 frames of two samples each. Being fatal, this check also guards
    // the iterator arithmetic below.
    ASSERT_EQ(w.samples.size(), 2u * 72000) << c.format;
    // Nothing may follow the samples, and the length in the header must match: 16-bit gives 44 +
    // 288000 bytes.
    EXPECT_EQ(w.file_bytes, 20 + w.fmt_len + 8 + w.data_bytes) << c.format;
    // The tone past the stream's first moments: its frequency and level.
    const auto left = w.left();
    // Leaves out 12000 frames, the first 0.25 s.
    const std::vector<float> steady(left.begin() + 12000, left.end());
    EXPECT_NEAR(dominant_frequency(steady, 48000, freq_ - 50, freq_ + 50, 0.25), freq_, 2.0) << c.format;
    // The RMS of a sine times the square root of 2 is its peak, compared here with 0.5 to within 1
    // dB.
    EXPECT_NEAR(db(rms(steady) * std::sqrt(2.0)), db(0.5), 1.0) << c.format;
  }
}

TEST_F(InputRecording, ListingWhileRecordingAndTheSecondsOfTheStop) {
  const std::string file = path("take.wav");
  ASSERT_EQ(req(R"({"action":"input_record","name":"mic","file":)" + q(file) + "}").rfind("OK: input 'mic'", 0), 0u);
  wait_written("mic", 0.5);
  const std::string list = req(R"({"action":"input_list"})");
  std::smatch m;
  // The path is matched literally: each special character gets a backslash, so take.wav becomes
  // take\.wav.
  const std::regex line("^mic -> " + std::regex_replace(file, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        R"( \(2 ch @ 48000 Hz, ([0-9]+\.[0-9]{2})s written, peak ([0-9]\.[0-9]{3}), monitor:off\)$)");
  ASSERT_TRUE(std::regex_match(list, m, line)) << list;
  EXPECT_GE(std::stod(m[1]), 0.5);
  EXPECT_NEAR(std::stod(m[2]), 0.5, 0.06);
  EXPECT_EQ(req(R"({"action":"input_start","name":"mic","file":)" + q(file) + "}"),
            "Error: input 'mic' already running");
  const std::string stop = req(R"({"action":"input_stop","name":"mic"})");
  const RecordedWav w = read_recording(file);
  char secs[32];
  // The expected seconds come from the frames in the finished file, so the test does not depend on
  // how long the recording ran.
  std::snprintf(secs, sizeof secs, "%.2f", static_cast<float>(w.samples.size() / 2) / 48000.0f);
  EXPECT_EQ(stop, "OK: input 'mic' stopped (wrote " + std::string(secs) + "s to " + file + ")");
  EXPECT_EQ(req(R"({"action":"input_list"})"), "No active input sessions");
  EXPECT_EQ(req(R"({"action":"input_stop","name":"mic"})"), "Error: input 'mic' not running");
}

TEST_F(InputRecording, MonitorPlaysTheInputAtItsGain) {
  const std::string file = path("take.wav");
  std::vector<float> heard = record(
      [&] {
        EXPECT_EQ(req(R"({"action":"input_start","name":"mon","file":)" + q(file) +
                      R"(,"input_format":"f32","monitor_gain":0.5})")
                      .rfind("OK: input 'mon'", 0),
                  0u);
        wait_written("mon", 2.0);
      },
      200ms);
  EXPECT_NE(req(R"({"action":"input_list"})").find("monitor:on"), std::string::npos);
  ASSERT_EQ(req(R"({"action":"input_stop","name":"mon"})").rfind("OK: input 'mon' stopped", 0), 0u);
  // 2400 frames are 50 ms and 48000 a second; the slice below needs both.
  ASSERT_GT(heard.size(), 2400u + 48000u) << "the monitor was never heard for a whole second";
  // From 50 ms after the monitor is first heard, a whole second: steady,
  // without a silent stretch.
  const std::vector<float> steady(heard.begin() + 2400, heard.begin() + 2400 + 48000);
  EXPECT_TRUE(silent_stretches(steady, 48000, 0.005).empty());
  const auto left = read_recording(file).left();
  ASSERT_GT(left.size(), 48000u);
  const std::vector<float> file_steady(left.begin() + 12000, left.end());
  EXPECT_NEAR(dominant_frequency(steady, 48000, freq_ - 50, freq_ + 50, 0.25), freq_, 2.0);
  // A gain of 0.5 halves the amplitude, so the file should be 20 * log10(2) = 6.02 dB louder than
  // the monitor.
  EXPECT_NEAR(db(rms(file_steady)) - db(rms(steady)), 6.02, 1.5);
}

TEST_F(InputRecording, RequestErrorsInTheirOrder) {
  const std::string file = path("e.wav");
  struct Case {
    std::string request;
    std::string reply;
  };
  // Several requests hold two faults at once, and the reply shows which is checked first: the
  // device before the buffer size, the buffer size before the format. The refused format is echoed
  // in lower case. An empty tap file falls back to the default path, and 0 frames become 1.
  const std::vector<Case> cases = {
      {R"({"action":"input_start"})", "Error: input_start requires a name"},
      {R"({"action":"input_start","name":"a"})", "Error: input_start requires a file path"},
      {R"({"action":"input_start","name":"a","file":)" + q(file) +
           R"(,"input_device":"no-such-device-here","input_buffer_size":0})",
       "Error: input device matching 'no-such-device-here' not found"},
      {R"({"action":"input_start","name":"a","file":)" + q(file) + R"(,"input_buffer_size":0,"input_format":"WAV"})",
       "Error: buffer_size must be > 0"},
      {R"({"action":"input_start","name":"a","file":)" + q(file) + R"(,"input_format":"WAV"})",
       "Error: unknown input_format 'wav'"},
      {R"({"action":"input_stop"})", "Error: input_stop requires a name"},
      {R"({"action":"input_stop","name":"a"})", "Error: input 'a' not running"},
      {R"({"action":"input_list"})", "No active input sessions"},
      {R"({"action":"tap_playback"})", "OK: playback tap armed -> /tmp/playback_tap.wav (96000 frames)"},
      {R"({"action":"tap_playback","tap_file":"","tap_frames":0})",
       "OK: playback tap armed -> /tmp/playback_tap.wav (1 frames)"},
  };
  for (const Case& c : cases) EXPECT_EQ(req(c.request), c.reply) << c.request;
  // None of the refused starts may leave a file behind.
  EXPECT_FALSE(file_exists(file));
  // The default device is among the capture devices (line feeds in a reply
  // travel as the two characters \n).
  const std::string devices = req(R"({"action":"input_devices"})");
  // Adding a separator at both ends lets one search find "default" as a whole entry, be it first,
  // last or in between.
  EXPECT_NE(("\\n" + devices + "\\n").find("\\ndefault\\n"), std::string::npos) << devices;
}

}  // namespace
}  // namespace velmora::test
