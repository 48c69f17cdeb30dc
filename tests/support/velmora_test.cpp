/*
 * Runs the engine as a child process and measures the sound it makes. EngineProcess prepares the
 * environment on construction; start spawns the child and polls until it answers, while
 * run_to_exit waits for its end. A child can be reaped just once, so running and kill_and_reap
 * share reaped_ and wait_status_, from which collect builds the result. For sound, MonitorRecorder
 * has a recorder write a WAV file, read_wav turns that into interleaved floats, and channel or
 * mono gives the single signal the measurements take.
 */
#include "velmora_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace velmora::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------- files

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives the same empty text as an empty file, so pollers can call
  // this before the file exists.
  if (!in) return {};
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

// A line feed ends a line and does not start one: "a\n\nb\n" gives "a", "" and "b", and the same
// text without its last line feed gives the same three.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::string text = read_file(path);
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

bool file_exists(const fs::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

ScopedEnv::ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> vars) {
  for (auto& [k, v] : vars) set(k, v);
}

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  // The old value is copied before the change, as setenv may make this pointer invalid. A variable
  // that was not set is kept as nullopt, apart from one set to an empty text.
  const char* old = std::getenv(name.c_str());
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  // Goes backwards so that a name set twice ends at its first value: with x changed to a and then
  // b, the undo gives a and then x.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

// ------------------------------------------------------- engine process

int free_tcp_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket is
  // closed before the return, so the port was free at that moment but is not reserved.
  a.sin_port = 0;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Only settles where the engine will listen and what its environment must say; no process exists
// until spawn.
EngineProcess::EngineProcess(EngineOptions options)
    : opt_(std::move(options)), dir_(std::make_unique<TempDir>("velmora-engine")) {
  switch (opt_.listen) {
    case Listen::PrivateUnix:
      socket_path_ = dir_->path() / "engine.sock";
      opt_.set_env["VELMORA_ENGINE_SOCK"] = socket_path_.string();
      break;
    case Listen::Tcp:
      tcp_port_ = opt_.tcp_port.value_or(free_tcp_port());
      opt_.set_env["VELMORA_ENGINE_TCP_ADDR"] = "127.0.0.1:" + std::to_string(tcp_port_);
      break;
    // The environment is left as the caller made it. The path and port only tell start where to
    // probe; with neither, the ready line alone counts.
    case Listen::AsEnvironmentSays:
      if (opt_.socket_path) socket_path_ = *opt_.socket_path;
      if (opt_.tcp_port) tcp_port_ = *opt_.tcp_port;
      break;
  }
}

EngineProcess::~EngineProcess() { kill_and_reap(); }

// Builds the child's environment from three sources: what is inherited, less the names to drop,
// then set_env, less unset_env. Returns false with the reason in last_problem_ when the child
// could not be started.
bool EngineProcess::spawn() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (opt_.clean_velmora_env && key.rfind("VELMORA_", 0) == 0 && key != "VELMORA_PULSE_MONITOR") continue;
    bool drop = false;
    for (auto& u : opt_.unset_env) drop = drop || u == key;
    // Inherited values of these names are left out so that the name does not appear twice once
    // set_env is added.
    if (opt_.set_env.count(key)) drop = true;
    if (!drop) env.push_back(kv);
  }
  for (auto& [k, v] : opt_.set_env) {
    bool unset = false;
    // unset_env wins over set_env, even over the listening address that the constructor put there.
    for (auto& u : opt_.unset_env) unset = unset || u == k;
    if (!unset) env.push_back(k + "=" + v);
  }
  std::vector<char*> envp;
  // These pointers go into the strings of env, so env must not change or go away before the spawn.
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string bin = VELMORA_ENGINE_BIN;
  std::vector<std::string> args{bin};
  args.insert(args.end(), opt_.args.begin(), opt_.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  std::string out = (dir_->path() / "stdout.txt").string();
  std::string err = (dir_->path() / "stderr.txt").string();
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::string cwd = opt_.cwd ? opt_.cwd->string() : dir_->path().string();
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and an empty mask.
  sigset_t def, none;
  // Ignored signals and the blocked mask would otherwise pass through exec, and a test that
  // ignores a signal would change how the engine reacts to it.
  sigfillset(&def);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  // The mask and limits are inherited: set them around the spawn only.
  mode_t old_mask = 0;
  if (opt_.umask) old_mask = ::umask(*opt_.umask);
  rlimit old_files{};
  if (opt_.max_open_files) {
    ::getrlimit(RLIMIT_NOFILE, &old_files);
    rlimit lower = old_files;
    // Only the soft limit is lowered, because an ordinary process cannot raise its hard limit
    // again. A wish above the hard limit is cut to it: 5000 with a hard limit of 4096 gives 4096.
    lower.rlim_cur = std::min<rlim_t>(*opt_.max_open_files, old_files.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lower);
  }
  int rc = posix_spawn(&pid_, bin.c_str(), &fa, &attr, argv.data(), envp.data());
  // Both are put back before rc is looked at, so a failed spawn does not leave the test process
  // changed either.
  if (opt_.max_open_files) ::setrlimit(RLIMIT_NOFILE, &old_files);
  if (opt_.umask) ::umask(old_mask);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    pid_ = -1;
    // posix_spawn returns the error number, so the text comes from rc and not from errno.
    last_problem_ = "posix_spawn failed: " + std::string(std::strerror(rc));
    return false;
  }
  reaped_ = false;
  return true;
}

// The first call after the child has ended reaps it and keeps its status; later calls answer from
// reaped_ and do not wait on a pid the system may have given to another process.
bool EngineProcess::running() {
  if (pid_ <= 0 || reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    reaped_ = true;
    wait_status_ = st;
    return false;
  }
  return true;
}

std::string EngineProcess::stdout_text() const { return read_file(dir_->path() / "stdout.txt"); }
std::string EngineProcess::stderr_text() const { return read_file(dir_->path() / "stderr.txt"); }

std::string EngineProcess::describe() const {
  std::string s = last_problem_;
  s += "\n--- stdout ---\n" + stdout_text() + "--- stderr ---\n" + stderr_text();
  return s;
}

// An exit status is set only after a normal exit and a signal number only after a death by signal,
// so callers must look at exited first.
RunResult EngineProcess::collect(int st, bool) {
  RunResult r;
  r.out = stdout_text();
  r.err = stderr_text();
  if (WIFEXITED(st)) {
    r.exited = true;
    r.exit_status = WEXITSTATUS(st);
  } else if (WIFSIGNALED(st)) {
    r.term_signal = WTERMSIG(st);
  }
  return r;
}

// nullopt means that the limit passed, with the engine still running, or that no engine was
// started. The state is looked at before the clock, so a limit of zero still finds a child that
// has already ended.
std::optional<RunResult> EngineProcess::wait_exit(Millis limit) {
  auto until = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  if (pid_ <= 0) return std::nullopt;
  return collect(wait_status_, true);
}

// May be called again: once the child is reaped it sends no signal and builds the result from the
// kept status. The destructor relies on this after a test has waited for the exit itself.
RunResult EngineProcess::kill_and_reap() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    // A signal to the test process can interrupt the wait, which is then started again so that the
    // child does not stay a zombie.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    wait_status_ = st;
  }
  if (pid_ <= 0) return RunResult{};
  RunResult r = collect(wait_status_, false);
  return r;
}

RunResult EngineProcess::run_to_exit(Millis limit) {
  if (!spawn()) return RunResult{};
  auto r = wait_exit(limit);
  if (r) return *r;
  RunResult k = kill_and_reap();
  // Marks the result as a timeout, even if the engine ended by itself between the last look and
  // the kill.
  k.exited = false;
  return k;
}

namespace {

// The probe connection is closed from our side and then waited out, so the
// engine has finished with it (and written any log lines about it) before a
// test starts.
bool probe_done(std::optional<LineClient> c) {
  if (!c) return false;
  c->shutdown_write();
  c->at_eof();
  return true;
}

bool can_connect_unix(const fs::path& p) { return probe_done(LineClient::connect_unix(p)); }

bool can_connect_tcp(int port) { return probe_done(LineClient::connect_tcp("127.0.0.1", port)); }

}  // namespace

// Waits in two steps, first for the ready line in the output and then for a connection, both
// within one time limit. On a timeout the engine is left running, so its output can still be
// described, and the destructor ends it.
StartOutcome EngineProcess::start() {
  if (!spawn()) return StartOutcome::Failed;
  auto until = Clock::now() + opt_.ready_timeout;
  bool ready = false;
  while (Clock::now() < until) {
    // Once seen, the line is not looked for again, as each look reads the whole output file.
    if (!ready && stdout_text().find("velmoraware initialised\n") != std::string::npos) ready = true;
    if (ready) {
      // A TCP port takes precedence over a socket path; when neither is known, there is nothing to
      // probe and the ready line is enough.
      if (tcp_port_ > 0 ? can_connect_tcp(tcp_port_) : (socket_path_.empty() ? true : can_connect_unix(socket_path_)))
        return StartOutcome::Ready;
    }
    if (!running()) {
      std::string err = stderr_text();
      last_problem_ = "engine exited before it was ready";
      // This message tells a machine without a sound device apart from a real failure to start.
      if (err.find("failed to open default output device") != std::string::npos) return StartOutcome::NoOutput;
      return StartOutcome::Failed;
    }
    std::this_thread::sleep_for(5ms);
  }
  last_problem_ = ready ? "socket never accepted a connection" : "no ready line within the time limit";
  return StartOutcome::Failed;
}

bool engine_output_available() {
  // -1 means not yet tried. The engine is started once per test program, and its destructor stops
  // it as soon as the answer is known.
  static int cached = -1;
  if (cached < 0) {
    EngineProcess e;
    cached = e.start() == StartOutcome::Ready ? 1 : 0;
  }
  return cached == 1;
}

// ------------------------------------------------------------ line client

std::optional<LineClient> LineClient::connect(const EngineProcess& engine) {
  if (engine.is_tcp()) return connect_tcp("127.0.0.1", engine.tcp_port());
  return connect_unix(engine.socket_path());
}

// ----------------------------------------------------- sink recorder, WAV

namespace {

// Looks the program up in PATH and gives it no input and no visible output. args must not be
// empty, as the first entry is the program. Returns the pid, which the caller must reap, or -1.
pid_t spawn_quiet(const std::vector<std::string>& args) {
  std::vector<std::string> a = args;
  std::vector<char*> argv;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, a[0].c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

bool wait_pid_for(pid_t pid, Millis limit) {
  auto until = Clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid, &st, WNOHANG);
    // ECHILD means there is no such child left to wait for, which counts as ended.
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// Returns the program's exit status, or -1 when args is empty, the program could not be started,
// or it died by a signal.
int run_quiet(const std::vector<std::string>& args) {
  if (args.empty()) return -1;
  const pid_t pid = spawn_quiet(args);
  if (pid < 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool pulse_available() {
  static int cached = -1;
  if (cached < 0) {
    pid_t pid = spawn_quiet({"pactl", "info"});
    int st = 0;
    cached = 0;
    // The answer is yes only if the program started and exited with 0; a missing pactl therefore
    // counts as no sound server.
    if (pid > 0 && ::waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) cached = 1;
  }
  return cached == 1;
}

MonitorRecorder::~MonitorRecorder() { stop(); }

bool MonitorRecorder::start(const fs::path& wav_path, std::optional<std::string> device) {
  if (!device) {
    // An explicit device comes first, then this variable if it is not empty, then the fixed name.
    const char* m = std::getenv("VELMORA_PULSE_MONITOR");
    device = m && *m ? m : "out.monitor";
  }
  pid_ = spawn_quiet({"parecord", "--device=" + *device, "--file-format=wav", "--format=float32le", "--rate=48000",
                      "--channels=2", wav_path.string()});
  // True says that the recorder was started, not that it is recording yet.
  return pid_ > 0;
}

void MonitorRecorder::stop() {
  if (pid_ <= 0) return;
  // SIGINT comes first so that the recorder can finish its file. Each signal gets three seconds
  // before the next, stronger one, so stop can take about nine seconds at worst.
  const int signals[] = {SIGINT, SIGTERM, SIGKILL};
  for (int sig : signals) {
    ::kill(pid_, sig);
    if (wait_pid_for(pid_, 3s)) break;
  }
  pid_ = -1;
}

// Samples are interleaved, so channel 1 of a stereo file is samples 1, 3, 5 and so on. A channel
// the file does not have gives an empty list.
std::vector<float> WavData::channel(int c) const {
  std::vector<float> out;
  if (c < 0 || c >= channels) return out;
  out.reserve(frames());
  for (std::size_t i = static_cast<std::size_t>(c); i < samples.size(); i += static_cast<std::size_t>(channels))
    out.push_back(samples[i]);
  return out;
}

// Averages the channels of each frame, so 0.5 and -0.5 give 0: signals of opposite phase cancel
// out here.
std::vector<float> WavData::mono() const {
  std::vector<float> out(frames(), 0.0f);
  if (channels == 0) return out;
  for (std::size_t f = 0; f < out.size(); ++f) {
    float s = 0;
    for (int c = 0; c < channels; ++c)
      s += samples[f * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)];
    out[f] = s / static_cast<float>(channels);
  }
  return out;
}

namespace {

// Each byte goes through unsigned char first; as a signed char, 0x80 would widen to 0xFFFFFF80 and
// spoil the higher bytes. The caller must make sure that four bytes exist at this place.
std::uint32_t le32(const std::string& d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3])) << 24;
}
std::uint16_t le16(const std::string& d, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(d[at]) | static_cast<unsigned char>(d[at + 1]) << 8);
}

}  // namespace

// Walks the chunks in file order, skips unknown ones, and returns at the first data chunk. On
// failure the reason goes to *error, if one was given.
std::optional<WavData> read_wav(const fs::path& path, std::string* error) {
  auto fail = [&](std::string why) -> std::optional<WavData> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  std::string d = read_file(path);
  if (d.size() < 12 || d.compare(0, 4, "RIFF") != 0 || d.compare(8, 4, "WAVE") != 0)
    return fail("not a RIFF/WAVE file");
  WavData w;
  int format = 0;
  bool have_fmt = false;
  std::size_t at = 12;
  while (at + 8 <= d.size()) {
    std::string id = d.substr(at, 4);
    std::uint32_t size = le32(d, at + 4);
    std::size_t body = at + 8;
    if (id == "fmt ") {
      if (body + 16 > d.size()) return fail("short fmt chunk");
      format = le16(d, body);
      w.channels = le16(d, body + 2);
      w.sample_rate = static_cast<int>(le32(d, body + 4));
      w.bits = le16(d, body + 14);
      // This value marks the extensible form of the header, where the real sample format is in the
      // first two bytes of the sub-format field, 24 bytes into the chunk.
      if (format == 0xFFFE && size >= 40 && body + 26 <= d.size()) format = le16(d, body + 24);
      have_fmt = true;
    } else if (id == "data") {
      if (!have_fmt) return fail("data before fmt");
      std::size_t len = size;
      // A recorder that writes as a stream may leave the length as 0 or all ones. The rest of the
      // file is taken then, and also when the stated length runs past the end of a file cut short.
      if (len == 0 || len == 0xFFFFFFFFu || body + len > d.size()) len = d.size() - body;
      if (format == 1 && w.bits == 16) {
        w.is_float = false;
        // Dividing by 32768 maps -32768 to -1.0 and 16384 to 0.5. An odd last byte is ignored.
        for (std::size_t i = 0; i + 2 <= len; i += 2)
          w.samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(d, body + i))) / 32768.0f);
      } else if (format == 3 && w.bits == 32) {
        w.is_float = true;
        for (std::size_t i = 0; i + 4 <= len; i += 4) {
          std::uint32_t u = le32(d, body + i);
          float f;
          std::memcpy(&f, &u, 4);
          w.samples.push_back(f);
        }
      } else {
        return fail("unsupported sample format " + std::to_string(format) + "/" + std::to_string(w.bits));
      }
      if (w.channels <= 0) return fail("no channels");
      // Drops an incomplete last frame: 7 samples in stereo become 6, so later code can count on
      // whole frames.
      w.samples.resize(w.samples.size() - w.samples.size() % static_cast<std::size_t>(w.channels));
      return w;
    }
    // Chunks start at even places, so one of 5 bytes takes up 6.
    at = body + size + (size & 1);
  }
  return fail("no data chunk");
}

// Writes 16-bit integers if bits is 16 and 32-bit floats for any other value. x holds interleaved
// samples.
bool write_wav(const fs::path& path, const std::vector<float>& x, int rate, int channels, int bits) {
  std::string d;
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) d += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  auto put16 = [&](std::uint16_t v) {
    d += static_cast<char>(v & 0xFF);
    d += static_cast<char>(v >> 8);
  };
  bool pcm16 = bits == 16;
  std::uint32_t bytes = static_cast<std::uint32_t>(x.size() * (pcm16 ? 2 : 4));
  d += "RIFF";
  // The size counts what follows this field: 4 bytes for "WAVE", 24 for the fmt chunk, 8 for the
  // data header, and the samples.
  put32(36 + bytes);
  d += "WAVEfmt ";
  put32(16);
  put16(pcm16 ? 1 : 3);
  put16(static_cast<std::uint16_t>(channels));
  put32(static_cast<std::uint32_t>(rate));
  // Bytes per second and then bytes per frame: stereo floats at 48,000 Hz give 384,000 and 8.
  put32(static_cast<std::uint32_t>(rate * channels * (pcm16 ? 2 : 4)));
  put16(static_cast<std::uint16_t>(channels * (pcm16 ? 2 : 4)));
  put16(pcm16 ? 16 : 32);
  d += "data";
  put32(bytes);
  for (float f : x) {
    if (pcm16) {
      // Full scale is not symmetric in 16 bits: -1.0 becomes -32768, but 1.0 would become 32768,
      // which does not fit, so it is held at 32767.
      double v = std::clamp(static_cast<double>(f), -1.0, 32767.0 / 32768.0);
      put16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(v * 32768.0))));
    } else {
      std::uint32_t u;
      std::memcpy(&u, &f, 4);
      put32(u);
    }
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(d.data(), static_cast<std::streamsize>(d.size()));
  return static_cast<bool>(out);
}

// ---------------------------------------------------------- measurements

double rms(const std::vector<float>& x) {
  if (x.empty()) return 0.0;
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

double peak(const std::vector<float>& x) {
  double p = 0;
  for (float v : x) p = std::max(p, std::fabs(static_cast<double>(v)));
  return p;
}

// Runs the Goertzel recurrence, which gives the power at one frequency in a single pass and
// without a full transform. A sine of amplitude 0.5 gives about 0.125, the square of its rms, if x
// spans many periods.
double goertzel_power(const std::vector<float>& x, int rate, double freq) {
  if (x.empty() || rate <= 0) return 0.0;
  double w = 2.0 * M_PI * freq / rate;
  double coeff = 2.0 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    double s0 = v + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  double n = static_cast<double>(x.size());
  // |X(f)|^2 / N^2 is A^2/4 for a sine of amplitude A; doubled gives A^2/2.
  return 2.0 * power / (n * n);
}

// Tries the frequencies from fmin upwards, so the answer is no finer than step, which must be
// above 0 for the loop to end. On a tie the lower frequency stays, so silence gives fmin; an empty
// range gives 0.
double dominant_frequency(const std::vector<float>& x, int rate, double fmin, double fmax, double step) {
  double best_f = 0, best_p = -1;
  for (double f = fmin; f <= fmax; f += step) {
    double p = goertzel_power(x, rate, f);
    if (p > best_p) best_p = p, best_f = f;
  }
  return best_f;
}

std::optional<double> onset_time(const std::vector<float>& x, int rate, double threshold) {
  // The level must be above the threshold, not equal to it. A first hit at index 4800 with a rate
  // of 48,000 gives 0.1 seconds.
  for (std::size_t i = 0; i < x.size(); ++i)
    if (std::fabs(static_cast<double>(x[i])) > threshold) return static_cast<double>(i) / rate;
  return std::nullopt;
}

std::vector<float> sine(double freq, int rate, double seconds, double amp) {
  // A fraction of a sample is cut off: 0.5 seconds at 11,025 Hz give 5512 samples.
  std::size_t n = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * freq * i / rate));
  return out;
}

}  // namespace velmora::test
