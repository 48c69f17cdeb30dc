// Round trip of one request through the client as a whole process, printed
// next to socat sending the same line to the same server in the same run, and
// session mode lines per second.
//
//   bench_roundtrip_cli [--cli PATH] [--socket PATH] [--runs N] [--lines N]
//
// Without --socket a line server inside this program answers every request
// with "OK: " and the request. With --socket the requests go to a running
// engine at that path.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bin/velmora_cli/run.hpp"
#include "bin/velmora_cli/session_mode.hpp"
#include "support/temp_dir.hpp"

// Measures the same exchange at several depths: socat and the client as child processes through
// run_child, then the client's own functions called in this process. main picks the server and
// hands each short case as a callback to time_runs, whose Figures go to print. The session part
// works differently: it writes input files into the temporary directory and times one long run
// over all their lines. Every case connects to the same socket path, so the server has to outlive
// them all.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Serves one connection at a time on a thread of its own: a second client waits in the listen
// backlog until the first one closes. The constructor returns with the socket already listening,
// so a client may connect at once.
class LineServer {
 public:
  explicit LineServer(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The struct is zeroed and at most one byte less than the field is copied, so the path stays
    // null-terminated.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    ::unlink(path_.c_str());
    // bind fails on a path that already exists, which is why the unlink comes first. Nothing can
    // be measured without the server, so a failure ends the program.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
      std::perror("line server");
      std::exit(1);
    }
    // Started last, because serve() uses the listening socket from its first step.
    thread_ = std::thread([this] { serve(); });
  }
  // The flag must be set before the join, and the socket closed after it, since serve() still
  // polls it until then. The join also waits for a connected client to hang up, as the inner loop
  // does not look at the flag.
  ~LineServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop see stop_ when no client comes; without it the destructor
      // could wait for ever.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string pending, out;
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        pending.append(buf, static_cast<std::size_t>(n));
        out.clear();
        std::size_t start = 0, nl;
        // Answers each complete line and keeps an unfinished tail for the next read. With
        // "a\nb\nc" pending, out becomes "OK: a\nOK: b\n" and "c" stays. Answers to one read go
        // out in a single send.
        while ((nl = pending.find('\n', start)) != std::string::npos) {
          out += "OK: ";
          out.append(pending, start, nl - start + 1);
          start = nl + 1;
        }
        pending.erase(0, start);
        // MSG_NOSIGNAL turns a client that has hung up into an error here; otherwise SIGPIPE would
        // end the whole benchmark.
        if (!out.empty() && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) < 0) break;
      }
      ::close(c);
    }
  }
  std::string path_;
  int fd_ = -1;
  // Written by the destroying thread and read by the serving one, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A status of -1 means that the program was not started or did not exit normally, for example
// because a signal ended it.
struct ChildResult {
  int status = -1;
  std::string out;
};

// Start a program with an argument vector, feed it `input`, collect stdout.
ChildResult run_child(const std::vector<std::string>& args, const std::string& input) {
  int in_pipe[2], out_pipe[2];
  // Close-on-exec keeps the child from inheriting the spare pipe ends. If it held the write end of
  // its own input, it would never see end of file there. The two descriptors made by dup2 stay
  // open across the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  std::vector<char*> argv;
  // The pointers borrow from args, which must stay unchanged until the spawn has returned.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches PATH for a bare name such as "socat". On an error there is no child to wait for.
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return {};
  }
  // The whole input is written before any output is read, so this suits short requests. The close
  // that follows gives the child its end of file.
  if (!input.empty()) (void)!::write(in_pipe[1], input.data(), input.size());
  ::close(in_pipe[1]);
  ChildResult r;
  char buf[4096];
  // Reads to end of file before waiting for the child: a child with more output than the pipe
  // holds would otherwise block on its write and never exit.
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(out_pipe[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

struct Figures {
  double median_us = 0, mean_us = 0, min_us = 0;
};

// Needs runs to be at least 1, as front() is read without a check. One failed call discards the
// series and returns zeros. The median is the element at size / 2, so 200 runs give index 100, the
// upper of the two middle values.
Figures time_runs(int runs, const std::function<bool()>& once) {
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    if (!once()) return {};
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  Figures f;
  f.min_us = us.front();
  f.median_us = us[us.size() / 2];
  double sum = 0;
  for (double u : us) sum += u;
  f.mean_us = sum / static_cast<double>(us.size());
  return f;
}

void print(const char* what, const Figures& f) {
  std::printf("%-44s median %8.1f us   mean %8.1f us   min %8.1f us\n", what, f.median_us, f.mean_us, f.min_us);
}

// Goes two levels up from this program: /b/bench/prog gives /b/velmora_cli. If the link cannot be
// read, the error code prevents a throw and the result is the bare name, which the spawn then
// looks up in PATH.
std::string default_cli_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "velmora_cli").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string cli = default_cli_path();
  std::string socket;
  int runs = 200;
  int lines = 50000;
  // Options are taken in pairs, so a last option without a value is ignored, and an unknown name
  // is skipped together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--cli")
      cli = argv[i + 1];
    else if (a == "--socket")
      socket = argv[i + 1];
    else if (a == "--runs")
      runs = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--lines")
      lines = std::max(1, std::atoi(argv[i + 1]));
  }

  const velmora::test::TempDir tmp("velmora-bench");
  const std::string dir = tmp.path();
  std::unique_ptr<LineServer> server;
  if (socket.empty()) {
    socket = dir + "/server.sock";
    server = std::make_unique<LineServer>(socket);
  }
  const std::string request = R"({"action":"list"})";
  std::printf("server: %s (%s)\n", socket.c_str(), server ? "line server in this program" : "running engine");

  // socat: the same line, one process per round trip.
  const std::vector<std::string> socat_args = {"socat", "-t", "2", "-", "UNIX-CONNECT:" + socket};
  // An untimed trial decides whether socat takes part; a missing program shows up as status -1.
  bool have_socat = run_child(socat_args, request + "\n").status == 0;
  Figures socat{};
  if (have_socat) {
    socat = time_runs(runs, [&] { return run_child(socat_args, request + "\n").status == 0; });
    print("socat, one line per process", socat);
  } else {
    std::printf("socat not available\n");
  }

  // The client as a whole process: `list` sends exactly that line.
  const std::vector<std::string> cli_args = {cli, "--socket", socket, "list"};
  ChildResult probe = run_child(cli_args, "");
  // Output is required as well as status 0, so that a client that exits cleanly without printing a
  // reply is not timed.
  const bool cli_works = probe.status == 0 && !probe.out.empty();
  if (cli_works) {
    Figures f = time_runs(runs, [&] { return run_child(cli_args, "").status == 0; });
    print("velmora_cli list, one request per process", f);
    // A failed socat series has a median of 0, which would make the ratio meaningless.
    if (have_socat && socat.median_us > 0)
      std::printf("%-44s %.2f (target at most 1.5)\n", "client / socat (median)", f.median_us / socat.median_us);
  } else {
    std::printf("velmora_cli at %s could not send `list` (status %d); process round trip skipped\n", cli.c_str(),
                probe.status);
  }

  // The one-shot exchange inside this process, without process start-up.
  {
    velmora::cli::EngineEndpoint ep = velmora::cli::UnixEndpoint{socket};
    nlohmann::json req = nlohmann::json::parse(request);
    // Ten times as many runs as the process cases, 2000 by default, since no process is started
    // here.
    Figures f = time_runs(runs * 10, [&] { return velmora::cli::exchange_once(ep, {5, 0}, req).ok(); });
    print("one-shot exchange in process", f);
  }

  // Session mode: lines per second, JSON lines from a file.
  {
    const std::string input = dir + "/session.txt";
    {
      std::ofstream out(input);
      // The raw strings are split around the number, so the first line reads { "name": "t0",
      // "action": "list" }.
      for (int i = 0; i < lines; ++i) out << R"({ "name": "t)" << i << R"(", "action": "list" })" << '\n';
    }
    std::ostringstream sink, errs;
    velmora::cli::SessionSettings s{input, velmora::cli::UnixEndpoint{socket}, {5, 0}, false};
    // Answers any words passed to it with an error; the input holds nothing but JSON lines, so no
    // command parser is needed.
    velmora::cli::ParseSessionLineHook no_grammar = [](std::vector<std::string>) {
      return std::variant<velmora::cli::BuildStep, velmora::cli::SessionLineError>(
          velmora::cli::SessionLineError{"no grammar"});
    };
    // RUSAGE_THREAD counts the calling thread alone, which leaves out the CPU time of the
    // LineServer thread in the same process.
    rusage ru0{}, ru1{};
    ::getrusage(RUSAGE_THREAD, &ru0);
    auto t0 = Clock::now();
    auto r = velmora::cli::run_session(s, no_grammar, velmora::cli::ClientIo{0, &sink, &errs});
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    ::getrusage(RUSAGE_THREAD, &ru1);
    // The microsecond part may be negative and still adds up: from 1 s 900000 us to 2 s 100000 us
    // is 1 - 0.8 = 0.2 s.
    const auto secs_of = [](timeval a, timeval b) { return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6; };
    const double user = secs_of(ru0.ru_utime, ru1.ru_utime), sys = secs_of(ru0.ru_stime, ru1.ru_stime);
    std::printf("%-44s %10.0f lines/s (%d lines, %s; target at least 20000)\n", "session mode in process, JSON lines",
                lines / secs, lines, r.ok() ? "ok" : r.error().message_text().c_str());
    std::printf("%-44s %10.1f us user, %.1f us system CPU per line\n", "  client thread", user / lines * 1e6,
                sys / lines * 1e6);

    if (cli_works) {
      const std::vector<std::string> session_args = {cli, "--socket", socket, "-q", "session", "--file", input};
      // This time includes the start and exit of the process, unlike the in-process figure above,
      // so a small --lines value lowers the rate.
      auto t1 = Clock::now();
      ChildResult c = run_child(session_args, "");
      double s2 = std::chrono::duration<double>(Clock::now() - t1).count();
      std::printf("%-44s %10.0f lines/s (status %d)\n", "velmora_cli session, JSON lines", lines / s2, c.status);

      const std::string cmd_input = dir + "/session_cmd.txt";
      {
        std::ofstream out(cmd_input);
        // Plain command words instead of JSON, so the client has to turn each line into a request
        // itself.
        for (int i = 0; i < lines; ++i) out << "list\n";
      }
      const std::vector<std::string> cmd_args = {cli, "--socket", socket, "-q", "session", "--file", cmd_input};
      auto t2 = Clock::now();
      ChildResult c2 = run_child(cmd_args, "");
      double s3 = std::chrono::duration<double>(Clock::now() - t2).count();
      std::printf("%-44s %10.0f lines/s (status %d)\n", "velmora_cli session, command lines", lines / s3, c2.status);
    }
  }

  // Joins the server thread and removes its socket while the temporary directory still exists.
  server.reset();
  return 0;
}
