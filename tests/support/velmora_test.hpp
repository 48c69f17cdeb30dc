#pragma once
// Shared test support: the engine process fixture, file and environment
// helpers, a recorder of the null sink's monitor, a small WAV reader and
// signal measures. The temporary directory and the line client for the
// engine's socket have headers of their own (no GoogleTest in them), so that
// the benchmarks use them too; both are included here.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/line_client.hpp"
#include "support/temp_dir.hpp"

namespace velmora::test {

// ------------------------------------------------------------- files

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The file's lines without their line feeds.
std::vector<std::string> read_lines(const std::filesystem::path& path);
bool file_exists(const std::filesystem::path& path);

// Sets and unsets environment variables of this process for one scope and
// restores the earlier values afterwards.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // nullopt unsets the variable.
  void set(const std::string& name, const std::optional<std::string>& value);

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ------------------------------------------------------- engine process

// Where the engine should listen, chosen by the fixture.
enum class Listen { PrivateUnix, Tcp, AsEnvironmentSays };

struct EngineOptions {
  // Arguments after the program name, passed as raw bytes.
  std::vector<std::string> args;
  // Variables to set, applied after `unset` on a copy of the current
  // environment (so PulseAudio/ALSA settings pass through).
  std::map<std::string, std::string> set_env;
  std::vector<std::string> unset_env;
  // Every VELMORA_* variable of the test's own environment is removed first
  // (except VELMORA_PULSE_MONITOR), so the outer shell cannot steer the engine.
  bool clean_velmora_env = true;
  // PrivateUnix: VELMORA_ENGINE_SOCK = <work dir>/engine.sock.
  // Tcp: VELMORA_ENGINE_TCP_ADDR = 127.0.0.1:<free port>.
  // AsEnvironmentSays: nothing is set; `socket_path` / `tcp_port` tell the
  // fixture where to poll (or leave both empty to skip polling).
  Listen listen = Listen::PrivateUnix;
  std::optional<std::filesystem::path> socket_path;
  std::optional<int> tcp_port;
  // The process's working directory; the private directory when empty.
  std::optional<std::filesystem::path> cwd;
  Millis ready_timeout = 20s;
  // File-creation mask for the child (the fixture's own is not changed).
  std::optional<mode_t> umask;
  // Soft limit of open files for the child.
  std::optional<unsigned long> max_open_files;
};

struct RunResult {
  bool exited = false;   // false: killed after the time limit
  int exit_status = -1;  // exit status when exited normally
  int term_signal = 0;   // signal that ended it, if any
  std::string out;
  std::string err;
};

enum class StartOutcome {
  Ready,     // ready line seen and the socket accepts
  NoOutput,  // the engine could not open an output device
  Failed,    // anything else (see describe())
};

// Starts VELMORA_ENGINE_BIN with posix_spawn in a private working directory,
// stdout/stderr captured to files there. Killed (SIGKILL) and reaped on
// destruction.
class EngineProcess {
 public:
  explicit EngineProcess(EngineOptions options = {});
  ~EngineProcess();
  EngineProcess(const EngineProcess&) = delete;
  EngineProcess& operator=(const EngineProcess&) = delete;

  // Spawns the engine, waits for "velmoraware initialised" and then polls
  // the socket until it accepts a connection.
  StartOutcome start();
  // Spawns and waits for the process to exit (killing it after `limit`).
  RunResult run_to_exit(Millis limit = 20s);

  // Sends SIGKILL (if still running) and reaps; returns the result so far.
  RunResult kill_and_reap();
  // Waits for a natural exit up to `limit`; nullopt when still running.
  std::optional<RunResult> wait_exit(Millis limit);
  bool running();

  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_->path(); }
  const TempDir& temp() const { return *dir_; }
  std::filesystem::path socket_path() const { return socket_path_; }
  int tcp_port() const { return tcp_port_; }
  bool is_tcp() const { return tcp_port_ > 0; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // What happened, for failure messages: outcome plus both outputs.
  std::string describe() const;

 private:
  bool spawn();
  RunResult collect(int wait_status, bool exited_normally);

  EngineOptions opt_;
  std::unique_ptr<TempDir> dir_;
  std::filesystem::path socket_path_;
  int tcp_port_ = 0;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int wait_status_ = 0;
  std::string last_problem_;
};

// A free TCP port on 127.0.0.1 (bound to port 0 and released again).
int free_tcp_port();

// Starts the engine; on NoOutput the current test is skipped with a clear
// reason, on Failed it fails. Use as: VELMORA_START_ENGINE(engine);
#define VELMORA_START_ENGINE(proc)                                                                     \
  do {                                                                                                 \
    auto velmora_outcome_ = (proc).start();                                                            \
    if (velmora_outcome_ == ::velmora::test::StartOutcome::NoOutput)                                   \
      GTEST_SKIP() << "no audio output reachable (run inside scripts/test.sh): " << (proc).describe(); \
    ASSERT_EQ(velmora_outcome_, ::velmora::test::StartOutcome::Ready) << (proc).describe();            \
  } while (0)

// True when the engine can open an output device in this environment
// (checked once per process by starting the engine).
bool engine_output_available();

// Runs a program from its argument vector with its output thrown away and
// waits for it: its exit status, or -1 when it could not start or did not
// exit normally.
int run_quiet(const std::vector<std::string>& args);

// ----------------------------------------------------- sink recorder, WAV

// Records the null sink's monitor with parecord (argument vector, no shell).
class MonitorRecorder {
 public:
  MonitorRecorder() = default;
  ~MonitorRecorder();
  // The device is VELMORA_PULSE_MONITOR, else "out.monitor".
  bool start(const std::filesystem::path& wav_path, std::optional<std::string> device = std::nullopt);
  // SIGINT, then SIGTERM, then SIGKILL, each after a short wait; reaps.
  void stop();
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// Whether a PulseAudio server with the recorder tool is reachable.
bool pulse_available();

struct WavData {
  int sample_rate = 0;
  int channels = 0;
  int bits = 0;
  bool is_float = false;
  std::vector<float> samples;  // interleaved, full scale = 1.0
  std::size_t frames() const { return channels ? samples.size() / static_cast<std::size_t>(channels) : 0; }
  std::vector<float> channel(int c) const;
  std::vector<float> mono() const;  // average of all channels
};

// Reads 16-bit PCM and 32-bit float WAV files (plain and extensible headers).
// A data chunk whose size is 0 or past the end (a recording stopped hard)
// takes the rest of the file. nullopt with `error` set when unreadable.
std::optional<WavData> read_wav(const std::filesystem::path& path, std::string* error = nullptr);
// Writes a WAV file (16-bit PCM when bits == 16, else 32-bit float).
bool write_wav(const std::filesystem::path& path, const std::vector<float>& interleaved, int sample_rate, int channels,
               int bits = 32);

// ---------------------------------------------------------- measurements

double rms(const std::vector<float>& x);
double peak(const std::vector<float>& x);
// Power of one frequency (Goertzel), normalised so a full-scale sine gives ~0.5.
double goertzel_power(const std::vector<float>& x, int sample_rate, double freq);
// The frequency with the most power among fmin..fmax in steps of `step` Hz.
double dominant_frequency(const std::vector<float>& x, int sample_rate, double fmin = 20.0, double fmax = 5000.0,
                          double step = 1.0);
// Seconds to the first sample whose magnitude exceeds `threshold`.
std::optional<double> onset_time(const std::vector<float>& x, int sample_rate, double threshold);
// A sine of `freq` Hz, `seconds` long, amplitude `amp`.
std::vector<float> sine(double freq, int sample_rate, double seconds, double amp = 0.5);

}  // namespace velmora::test
