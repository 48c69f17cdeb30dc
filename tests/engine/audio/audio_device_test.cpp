// The ALSA device layer and the output on a real sound server: a tone played
// through a sink is recorded from the PulseAudio monitor and measured, the
// output survives the loss of its server, and start-up with no usable output
// fails with the engine's text.
#include "engine/audio/audio_device.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio_test_sources.hpp"
#include "engine/audio/audio_output.hpp"
#include "engine/audio/output_settings.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace velmora {
namespace {

using audio::testing::dominant_frequency;
using audio::testing::SineSource;
using audio::testing::tone_amplitude;
using namespace std::chrono_literals;

// ------------------------------------------------------------ child processes

std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string key = entry.substr(0, entry.find('='));
    if (!changes.count(key)) env.push_back(entry);
  }
  for (const auto& [k, v] : changes)
    if (v) env.push_back(k + "=" + *v);
  return env;
}

struct Child {
  pid_t pid = -1;
  int out_fd = -1;  // its standard output, when captured
};

// Starts a program from an argument vector (no shell). Its standard error
// goes to /dev/null; its standard output too unless `capture`.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr, bool capture = false) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    for (const auto& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  int pipefd[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (capture) {
    if (pipe(pipefd) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    posix_spawn_file_actions_addclose(&actions, pipefd[1]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  Child c;
  int rc = posix_spawnp(&c.pid, args[0], &actions, nullptr, args.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  if (capture) {
    close(pipefd[1]);
    c.out_fd = pipefd[0];
  }
  if (rc != 0) {
    if (c.out_fd >= 0) close(c.out_fd);
    return {};
  }
  return c;
}

int wait_exit(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>* env = nullptr) {
  Child c = spawn(argv, env);
  return c.pid < 0 ? -1 : wait_exit(c.pid);
}

std::string read_all(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  close(fd);
  return s;
}

// Records what the server plays (its monitor source) while it lives.
class MonitorRecorder {
 public:
  MonitorRecorder(const std::string& monitor, std::string path) : path_(std::move(path)) {
    child_ = spawn({"parecord", "--device=" + monitor, "--raw", "--format=float32le", "--rate=48000", "--channels=2",
                    "--latency-msec=20", path_});
  }
  bool started() const { return child_.pid > 0; }
  // Stops the recording and returns its interleaved stereo samples.
  std::vector<float> finish() {
    if (child_.pid > 0) {
      kill(child_.pid, SIGINT);
      wait_exit(child_.pid);
      child_.pid = -1;
    }
    std::ifstream in(path_, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }
  ~MonitorRecorder() { finish(); }

 private:
  std::string path_;
  Child child_;
};

// The stretch of a recording from shortly after the tone started, one
// channel; empty when the tone never came or was too short.
std::vector<float> tone_stretch(const std::vector<float>& stereo, int ch, double seconds) {
  const std::size_t frames = stereo.size() / 2;
  std::size_t onset = frames;
  for (std::size_t i = 0; i < frames; ++i)
    if (std::fabs(stereo[i * 2 + ch]) > 0.05f) {
      onset = i;
      break;
    }
  const std::size_t from = onset + 4800, len = static_cast<std::size_t>(seconds * 48000);
  if (from + len > frames) return {};
  std::vector<float> v(len);
  for (std::size_t i = 0; i < len; ++i) v[i] = stereo[(from + i) * 2 + ch];
  return v;
}

using audio::testing::wait_until;

// A PulseAudio daemon of the test's own with a null sink "out": what a test
// records from its monitor is only what that test played, and the test may
// kill and restart it without disturbing other tests.
class PrivateServer {
 public:
  PrivateServer() {
    chmod(dir_.c_str(), 0700);
    env_ = environment_with({{"XDG_RUNTIME_DIR", dir_},
                             {"PULSE_RUNTIME_PATH", dir_ + "/pulse"},
                             {"PULSE_SERVER", server()},
                             {"HOME", dir_}});
  }
  ~PrivateServer() { stop(); }
  std::string server() const { return "unix:" + dir_ + "/pulse/native"; }
  const std::string& dir() const { return dir_; }

  bool start() {
    Child c =
        spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
               "--load=module-native-protocol-unix", "--load=module-null-sink sink_name=out"},
              &env_);
    pid_ = c.pid;
    if (pid_ <= 0) return false;
    return wait_until([&] { return run({"pactl", "info"}, &env_) == 0; }, 10s, 10ms);
  }
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_exit(pid_);
      pid_ = -1;
    }
  }

 private:
  test::TempDir tmp_{"velmora-audio"};
  std::string dir_ = tmp_.path();
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// Points ALSA's default device (through the pulse plugin) at `server` for
// this process.
void route_alsa_default_to(const PrivateServer& server) {
  const std::string conf = server.dir() + "/asound.conf";
  std::ofstream(conf) << "</usr/share/alsa/alsa.conf>\npcm.!default { type pulse }\nctl.!default { type pulse }\n";
  setenv("ALSA_CONFIG_PATH", conf.c_str(), 1);
  setenv("PULSE_SERVER", server.server().c_str(), 1);
}

// ------------------------------------------------------ opening in a child

// Run as a child of the tests below (this binary started again with
// VELMORA_AUDIO_OPEN_CHILD set): opens the default output as the engine does
// at start-up and prints the outcome, before any test runs.
[[maybe_unused]] const bool kOpenChild = [] {
  if (!std::getenv("VELMORA_AUDIO_OPEN_CHILD")) return false;
  auto opened = open_default_output();
  if (opened) {
    std::printf("OK\t%s\t%s\n", opened->stream->device_name().c_str(),
                opened->device_name ? opened->device_name->c_str() : "<none>");
  } else {
    std::printf("ERR\t%s\n", opened.error().c_str());
  }
  std::fflush(stdout);
  std::_Exit(0);
}();

std::string open_in_child(const std::string& alsa_config, const std::optional<std::string>& pulse_server) {
  test::TempDir tmp("velmora-audio");
  const std::string dir = tmp.path();
  const std::string conf = dir + "/asound.conf";
  std::ofstream(conf) << alsa_config;
  auto env = environment_with({{"VELMORA_AUDIO_OPEN_CHILD", "1"},
                               {"ALSA_CONFIG_PATH", conf},
                               {"PULSE_SERVER", pulse_server.value_or("unix:" + dir + "/no-server")}});
  Child c = spawn({"/proc/self/exe"}, &env, /*capture=*/true);
  std::string out = c.pid > 0 ? read_all(c.out_fd) : "";
  if (c.pid > 0) wait_exit(c.pid);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(OpenDefaultOutputOnAlsa, WithNoUsableOutputFailsWithTheStartUpText) {
  // ALSA's default names a card that does not exist, nothing else is defined
  // and no sound server is reachable.
  std::string out = open_in_child("pcm.!default { type hw card 99 device 0 }\n", std::nullopt);
  ASSERT_EQ(out.rfind("ERR\tfailed to open default output device: ", 0), 0u) << out;
  EXPECT_GT(out.size(), std::strlen("ERR\tfailed to open default output device: ")) << "the device's error is missing";
}

TEST(OpenDefaultOutputOnAlsa, FallsBackToAListedDeviceWhenTheDefaultFails) {
  PrivateServer server;
  if (!server.start()) GTEST_SKIP() << "cannot start a PulseAudio daemon to fall back to";
  // The default is broken; the listed devices are the discarding "null"
  // device, listed first, and a PulseAudio device.
  std::string out = open_in_child(
      "pcm.!default { type hw card 99 device 0 }\n"
      "pcm.null { type null hint { show on description \"discard\" } }\n"
      "pcm.velmora_fallback { type pulse hint { show on description \"fallback\" } }\n",
      server.server());
  ASSERT_EQ(out.rfind("OK\t", 0), 0u) << out;
  auto fields = out.substr(3);
  auto tab = fields.find('\t');
  std::string device = fields.substr(0, tab), reported = fields.substr(tab + 1);
  EXPECT_NE(device, "default");
  EXPECT_NE(device, "null");
  EXPECT_EQ(device, "velmora_fallback");
  EXPECT_EQ(reported, "default");
}

// ------------------------------------------------------------ the hint filter

struct HintCase {
  const char* name;
  std::optional<std::string> ioid;
  bool listed;
  friend void PrintTo(const HintCase& c, std::ostream* os) { *os << "'" << c.name << "' " << c.ioid.value_or("-"); }
};

class OutputHints : public ::testing::TestWithParam<HintCase> {};

TEST_P(OutputHints, KeepsPlaybackDevicesOnly) {
  const HintCase& c = GetParam();
  EXPECT_EQ(audio::is_listable_output_hint(c.name, c.ioid, "default"), c.listed) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputHints,
    ::testing::Values(HintCase{"pulse", std::nullopt, true}, HintCase{"hw:CARD=PCH,DEV=0", std::nullopt, true},
                      HintCase{"front:CARD=PCH,DEV=0", std::string("Output"), true},
                      HintCase{"dsnoop:CARD=PCH,DEV=0", std::string("Input"), false},
                      HintCase{"null", std::nullopt, false}, HintCase{"null:foo", std::nullopt, false},
                      HintCase{"nullable", std::nullopt, true}, HintCase{"default", std::nullopt, false},
                      HintCase{"", std::nullopt, false}));

// ------------------------------------------------------- playing on the server

TEST(AlsaOutput, PlaysAToneThroughASinkAtTheRightLevelAndFrequency) {
  PrivateServer server;
  if (!server.start()) GTEST_SKIP() << "cannot start a PulseAudio daemon";
  route_alsa_default_to(server);
  MonitorRecorder recorder("out.monitor", server.dir() + "/monitor.raw");
  ASSERT_TRUE(recorder.started());

  auto opened = open_default_output();
  ASSERT_TRUE(opened.ok()) << opened.error();
  EXPECT_EQ(opened->device_name, std::optional<std::string>("default"));
  const auto& config = opened->stream->config();
  EXPECT_EQ(config.sample_rate, 48000u);
  EXPECT_EQ(config.channels, 2u);
  EXPECT_EQ(config.period_frames, output_request_setting().period_frames);
  auto sink = opened->handle.create_sink();
  ASSERT_TRUE(sink.ok()) << sink.error();
  (*sink)->append(std::make_unique<SineSource>(1000.0, 0.5f, 48000));
  // The first stream on an idle server may wait up to two seconds before it is
  // consumed: play long enough to get a clean second after that.
  std::this_thread::sleep_for(4s);
  auto recorded = recorder.finish();
  EXPECT_FALSE(opened->stream->closed()) << opened->stream->failure();
  opened->stream->close();

  for (int ch = 0; ch < 2; ++ch) {
    auto tone = tone_stretch(recorded, ch, 1.0);
    ASSERT_FALSE(tone.empty()) << "no tone recorded on channel " << ch << " (" << recorded.size() / 2 << " frames)";
    EXPECT_NEAR(dominant_frequency(tone, 48000, 800, 1200), 1000.0, 2.0) << "channel " << ch;
    EXPECT_NEAR(audio::testing::rms(tone), 0.5 / std::sqrt(2.0), 0.02) << "channel " << ch;
  }
}

TEST(AlsaOutput, AfterTheServerDiesTheNextSinkReopensAndOldAndNewSinksAreHeard) {
  PrivateServer server;
  if (!server.start()) GTEST_SKIP() << "cannot start a PulseAudio daemon";
  route_alsa_default_to(server);

  auto opened = open_default_output();
  ASSERT_TRUE(opened.ok()) << opened.error();
  OutputCells cells(std::move(opened.value()));
  auto old_sink = create_sink(cells);
  ASSERT_TRUE(old_sink.ok()) << old_sink.error();
  (*old_sink)->append(std::make_unique<SineSource>(600.0, 0.3f, 48000));
  audio::OutputStream* first = nullptr;
  {
    std::lock_guard lock(cells.stream->mu);
    first = cells.stream->stream.get();
  }
  ASSERT_TRUE(wait_until([&] { return first->frames_written() > 24000; }, 10s, 10ms));

  server.stop();
  ASSERT_TRUE(wait_until([&] { return first->closed(); }, 10s, 10ms)) << "the stream did not notice the server's end";
  EXPECT_FALSE(first->failure().empty());
  EXPECT_EQ((*old_sink)->len(), 1u);  // still queued, waiting for a device

  ASSERT_TRUE(server.start());
  MonitorRecorder recorder("out.monitor", server.dir() + "/monitor.raw");
  ASSERT_TRUE(recorder.started());
  auto new_sink = create_sink(cells);
  ASSERT_TRUE(new_sink.ok()) << new_sink.error();
  (*new_sink)->append(std::make_unique<SineSource>(1100.0, 0.3f, 48000));
  std::this_thread::sleep_for(4s);
  auto recorded = recorder.finish();
  {
    std::lock_guard lock(cells.stream->mu);
    EXPECT_FALSE(cells.stream->stream->closed()) << cells.stream->stream->failure();
    cells.stream->stream->close();
  }
  auto tone = tone_stretch(recorded, 0, 1.0);
  ASSERT_FALSE(tone.empty()) << "nothing recorded after the repair";
  EXPECT_NEAR(tone_amplitude(tone, 600.0, 48000), 0.3, 0.03) << "the sink from before the loss";
  EXPECT_NEAR(tone_amplitude(tone, 1100.0, 48000), 0.3, 0.03) << "the sink made after the loss";
}

}  // namespace
}  // namespace velmora
