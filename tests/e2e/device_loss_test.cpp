// Device loss: with 8 tracks playing, the sound server goes away and comes
// back. The engine answers every command throughout, the next `play` repairs
// the output, and the old tracks and the new one are all heard; the track map
// keeps every track.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

// A PulseAudio daemon of this test alone, with a null sink "out", on a
// socket in a private directory; the test process (and so every program it
// starts) reaches it through PULSE_SERVER.
class OwnPulse {
 public:
  explicit OwnPulse(const std::filesystem::path& dir) : dir_(dir) { std::filesystem::create_directories(dir_ / "rt"); }
  ~OwnPulse() { stop(); }
  std::string server() const { return "unix:" + (dir_ / "native").string(); }

  bool start() {
    const std::string rt = (dir_ / "rt").string();
    std::vector<std::string> args = {
        "pulseaudio",
        "--daemonize=no",
        "-n",
        "--exit-idle-time=-1",
        "--disallow-exit",
        "--use-pid-file=no",
        "--log-target=file:" + (dir_ / "pulse.log").string(),
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string(),
        "--load=module-null-sink sink_name=out"};
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      std::string_view v(*e);
      if (v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("PULSE_RUNTIME_PATH=") || v.starts_with("PULSE_SERVER="))
        continue;
      env_text.emplace_back(v);
    }
    env_text.push_back("XDG_RUNTIME_DIR=" + rt);
    env_text.push_back("PULSE_RUNTIME_PATH=" + rt + "/pulse");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "pulseaudio", &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    // Ready once it answers.
    for (int i = 0; i < 100; ++i) {
      if (run_capture({"pactl", "--server=" + server(), "info"})) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 50 && ::waitpid(pid_, &st, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
    if (::waitpid(pid_, &st, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
    }
    pid_ = -1;
  }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

// The sine frequencies heard in `x`, of those asked about: the mean power
// over windows of 100 ms (whole cycles of every frequency here) within half
// and one and a half times that of a sine of amplitude `amp`.
std::vector<double> heard(const std::vector<float>& x, const std::vector<double>& freqs, double amp) {
  std::vector<double> out;
  const std::size_t w = 4800;
  for (double f : freqs) {
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 0; i + w <= x.size(); i += w, ++n)
      sum += goertzel_power(std::vector<float>(x.begin() + static_cast<std::ptrdiff_t>(i),
                                               x.begin() + static_cast<std::ptrdiff_t>(i + w)),
                            48000, f);
    const double level = n > 0 ? sum / static_cast<double>(n) : 0.0;
    if (level > 0.5 * 0.5 * amp * amp && level < 1.5 * 0.5 * amp * amp) out.push_back(f);
  }
  return out;
}

TEST(DeviceLoss, EightTracksSurviveTheSoundServerGoingAwayAndTheNextPlayRepairs) {
  if (!pulse_available()) GTEST_SKIP() << "no PulseAudio server reachable (run inside scripts/test.sh)";
  TempDir dir("velmora-loss");
  OwnPulse pulse(dir / "pulse");
  ASSERT_TRUE(pulse.start()) << "could not start a private PulseAudio daemon";
  ScopedEnv env{{"PULSE_SERVER", pulse.server()}, {"PULSE_SINK", std::nullopt}};

  EngineProcess engine;
  VELMORA_START_ENGINE(engine);
  auto request = [&](const std::string& line) {
    auto c = LineClient::connect(engine);
    return c ? c->request(line, 20s).value_or("<no reply>") : "<no connection>";
  };
  constexpr double kAmp = 0.08;
  auto loop = [&](const std::string& name, double freq) {
    const auto mono = sine(freq, 48000, 1.0, kAmp);
    std::vector<float> lr(mono.size() * 2);
    for (std::size_t i = 0; i < mono.size(); ++i) lr[2 * i] = lr[2 * i + 1] = mono[i];
    write_wav(dir / (name + ".wav"), lr, 48000, 2);
    return request("{\"action\":\"loop\",\"name\":\"" + name + "\",\"file\":\"" + (dir / (name + ".wav")).string() +
                   "\"}");
  };
  // Whole cycles in one second, so the loops join without a click.
  const std::vector<double> old_freqs = {330, 440, 550, 660, 770, 880, 990, 1100};
  for (std::size_t i = 0; i < old_freqs.size(); ++i) {
    const std::string name = "old" + std::to_string(i);
    ASSERT_EQ(loop(name, old_freqs[i]), "OK: loop '" + name + "' started");
  }
  auto record_for = [&](const std::string& name, Millis length) -> std::vector<float> {
    MonitorRecorder rec;
    const auto path = dir / name;
    if (!rec.start(path, "out.monitor")) return {};
    const auto until = std::chrono::steady_clock::now() + 8s;
    std::error_code ec;
    while (std::chrono::steady_clock::now() < until &&
           !(std::filesystem::exists(path, ec) && std::filesystem::file_size(path, ec) > 48000))
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(length);
    rec.stop();
    auto wav = read_wav(path);
    if (!wav) return {};
    auto left = wav->channel(0);
    // The last `length` of it.
    const std::size_t keep = std::min(left.size(), static_cast<std::size_t>(length.count()) * 48);
    return std::vector<float>(left.end() - static_cast<std::ptrdiff_t>(keep), left.end());
  };
  EXPECT_EQ(heard(record_for("before.wav", 1000ms), old_freqs, kAmp), old_freqs);

  // A client keeps asking all the while.
  std::atomic<bool> asking{true};
  std::atomic<int> answered{0}, unanswered{0};
  std::thread asker([&] {
    int i = 0;
    while (asking) {
      const std::string name = "probe-" + std::to_string(i++);
      if (request("{\"action\":\"stop\",\"name\":\"" + name + "\"}") == "Error: '" + name + "' not found")
        ++answered;
      else
        ++unanswered;
      std::this_thread::sleep_for(20ms);
    }
  });

  pulse.stop();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(pulse.start()) << "could not start the PulseAudio daemon again";
  EXPECT_EQ(loop("new", 1250), "OK: loop 'new' started");
  std::vector<double> all = old_freqs;
  all.push_back(1250);
  EXPECT_EQ(heard(record_for("after.wav", 1500ms), all, kAmp), all);

  asking = false;
  asker.join();
  EXPECT_EQ(unanswered.load(), 0);
  EXPECT_GT(answered.load(), 50);
  const std::string list = request("{\"action\":\"list\"}");
  for (std::size_t i = 0; i < old_freqs.size(); ++i)
    EXPECT_NE(list.find("old" + std::to_string(i)), std::string::npos) << list;
  EXPECT_NE(list.find("new"), std::string::npos) << list;
}

}  // namespace
}  // namespace velmora::test
