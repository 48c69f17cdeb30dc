// Protocol benchmark: round trip of one request in flight and pipelined
// lines per second, on a Unix socket and on TCP loopback, next to a trivial
// line echo server measured in the same run.
//
//   bench_protocol [--engine PATH] [--socket PATH | --tcp HOST:PORT]
//                  [--rtt N] [--rounds R] [--pipelined N]
//
// Without --socket/--tcp it starts the engine itself (PATH, else
// velmora_engine beside or above this program) in a temporary directory, once
// on a Unix socket and once on TCP. The engine needs an audio output: run it
// under scripts/pulse.sh on a machine without a sound card.
//
// The peer: an echo server that reads each line and writes it back with one
// write, one thread per connection blocked in its read. Both sides of the
// comparison face the same conditions:
//  - the echo server runs in a child process of its own (this program
//    started again with a hidden flag and an argument vector; it inherits
//    the listening socket and ends with its parent), as the engine is a
//    process of its own: a switch between two processes on one core costs
//    what a switch between two threads of one process does not;
//  - the round trips are measured in R alternating rounds (20 unless
//    --rounds says otherwise) of N/R round trips on each side, after a few
//    uncounted ones, the side that goes first changing every round, and each
//    side's samples are pooled: whatever drifts during the run (other load,
//    the cores' state) falls on both alike, where measuring the engine's N
//    and then the echo's N put it on one side only. The p50 ratios of single
//    rounds are printed as a range, beside the pooled ratio.
// The work of each side is what it was: the echo's read and write per line,
// the engine's request (`vwav_debug_on`) and its reply.
//
// Targets, printed per link: round trip p50 at most 1.3 x the echo server's,
// pipelined lines per second at least 0.7 x the echo server's, every reply
// in order.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Endpoint {
  bool tcp = false;
  std::string path;  // Unix
  std::string host = "127.0.0.1";
  int port = 0;
};

int connect_to(const Endpoint& ep) {
  if (ep.tcp) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(ep.port));
    ::inet_pton(AF_INET, ep.host.c_str(), &a.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, ep.path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Buffered line reader over a blocking descriptor.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  bool next(std::string& line) {
    for (;;) {
      auto lf = buf_.find('\n', pos_);
      if (lf != std::string::npos) {
        line.assign(buf_, pos_, lf - pos_);
        pos_ = lf + 1;
        if (pos_ > 65536) buf_.erase(0, pos_), pos_ = 0;
        return true;
      }
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
  std::size_t pos_ = 0;
};

// ------------------------------------------------------------ echo server

// The echo server's body: accepts on `listen_fd` and echoes each line of a
// connection back, one write per line, on a thread of its own for each
// connection. Runs in a child process (run_echo_child) until it is killed.
[[noreturn]] void serve_echo(int listen_fd, bool tcp) {
  std::vector<std::thread> conns;
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::_Exit(1);
    }
    if (tcp) {
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    conns.emplace_back([fd] {
      LineReader r(fd);
      std::string line;
      while (r.next(line)) {
        line += '\n';
        if (!write_all(fd, line.data(), line.size())) break;
      }
      ::close(fd);
    });
  }
}

// The hidden mode of this program that runs the echo server: the listening
// socket is descriptor kEchoListenFd, inherited from the benchmark, which is
// the process's parent; the server ends with its parent.
constexpr int kEchoListenFd = 3;
constexpr const char* kEchoFlag = "--echo-server-child";

[[noreturn]] void run_echo_child(bool tcp, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) std::_Exit(1);  // the benchmark ended before the prctl
  serve_echo(kEchoListenFd, tcp);
}

// The echo server as a process of its own, as the engine is: both sides of
// the comparison then pay the same switch between processes on a core.
class EchoServer {
 public:
  explicit EchoServer(bool tcp) {
    int listen_fd = -1;
    if (tcp) {
      listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len);
      ep_.tcp = true;
      ep_.port = ntohs(a.sin_port);
    } else {
      tmp_.emplace("velmora-bench-echo");
      ep_.path = (*tmp_ / "echo.sock").string();
      listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, ep_.path.c_str(), sizeof a.sun_path - 1);
      ::bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(listen_fd, 64);
    // Above the standard descriptors, so that the dup2 below always copies
    // (a copy onto itself would keep close-on-exec).
    const int high = ::fcntl(listen_fd, F_DUPFD_CLOEXEC, 10);
    ::close(listen_fd);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = kEchoFlag, kind = tcp ? "tcp" : "unix", parent = std::to_string(::getpid());
    char* argv[] = {self.data(), flag.data(), kind.data(), parent.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, high, kEchoListenFd);
    if (posix_spawn(&pid_, self.c_str(), &fa, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(high);  // the child holds the listening socket now
  }
  ~EchoServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  const Endpoint& endpoint() const { return ep_; }

 private:
  Endpoint ep_;
  std::optional<velmora::test::TempDir> tmp_;  // Unix: holds the socket
  pid_t pid_ = -1;
};

// ----------------------------------------------------------- engine child

class EngineChild {
 public:
  EngineChild(const std::string& bin, bool tcp) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      if (kv.rfind("VELMORA_ENGINE_", 0) == 0 || kv.rfind("VELMORA_CONFIG=", 0) == 0) continue;
      env.push_back(kv);
    }
    if (tcp) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
      ::close(fd);
      ep_.tcp = true;
      ep_.port = ntohs(a.sin_port);
      env.push_back("VELMORA_ENGINE_TCP_ADDR=127.0.0.1:" + std::to_string(ep_.port));
    } else {
      ep_.path = dir_ + "/engine.sock";
      env.push_back("VELMORA_ENGINE_SOCK=" + ep_.path);
    }
    env.push_back("VELMORA_CONFIG=");
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string b = bin;
    char* argv[] = {b.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string out = dir_ + "/stdout.txt", err = dir_ + "/stderr.txt";
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
    if (posix_spawn(&pid_, b.c_str(), &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~EngineChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Waits until the socket accepts; false when the engine ended first.
  bool wait_ready() {
    auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      int st = 0;
      if (pid_ <= 0 || ::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      int fd = connect_to(ep_);
      if (fd >= 0) {
        ::close(fd);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::string stderr_text() const {
    std::ifstream in(dir_ + "/stderr.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  const Endpoint& endpoint() const { return ep_; }

 private:
  velmora::test::TempDir tmp_{"velmora-bench"};
  std::string dir_ = tmp_.path();
  Endpoint ep_;
  pid_t pid_ = -1;
};

// ----------------------------------------------------------- measurements

struct Rtt {
  double p50_us = 0, p99_us = 0;
  bool ok = false;
};

// One side of the round-trip comparison: a connection that sends one
// request at a time and waits for its reply.
class RttSide {
 public:
  RttSide(const Endpoint& ep, std::string request, std::string expected)
      : fd_(connect_to(ep)), reader_(fd_), line_(std::move(request) + "\n"), expected_(std::move(expected)) {
    ok_ = fd_ >= 0;
  }
  ~RttSide() {
    if (fd_ >= 0) ::close(fd_);
  }
  // `warm` round trips not counted, then `n` timed.
  bool run(int warm, int n) {
    for (int i = 0; ok_ && i < warm; ++i) ok_ = write_all(fd_, line_.data(), line_.size()) && reader_.next(reply_);
    for (int i = 0; ok_ && i < n; ++i) {
      auto t0 = Clock::now();
      ok_ = write_all(fd_, line_.data(), line_.size()) && reader_.next(reply_);
      auto t1 = Clock::now();
      if (ok_ && reply_ != expected_) {
        std::cerr << "unexpected reply: " << reply_ << "\n";
        ok_ = false;
      }
      us_.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    }
    return ok_;
  }
  const std::vector<double>& samples() const { return us_; }
  Rtt result() const {
    Rtt r;
    if (!ok_ || us_.empty()) return r;
    std::vector<double> us = us_;
    std::sort(us.begin(), us.end());
    r.p50_us = us[us.size() / 2];
    r.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    r.ok = true;
    return r;
  }

 private:
  int fd_;
  LineReader reader_;
  std::string line_, expected_, reply_;
  std::vector<double> us_;
  bool ok_ = false;
};

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct RttPair {
  Rtt engine, echo;
  double round_ratio_min = 0, round_ratio_max = 0;  // p50 ratio of single rounds
};

// The engine's and the echo server's round trips in alternating rounds, so
// that whatever drifts during the run (other load, the cores' state) falls
// on both alike: each round runs a few uncounted round trips and then its
// share of the timed ones on one side, then on the other, the side that
// goes first changing from round to round. Each side's samples are pooled.
RttPair measure_rtt(const Endpoint& engine_ep, const Endpoint& echo_ep, int n, int rounds, const std::string& request,
                    const std::string& reply) {
  RttPair out;
  RttSide engine(engine_ep, request, reply), echo(echo_ep, request, request);
  rounds = std::clamp(rounds, 1, n);
  const int per_round = n / rounds;
  const int warm = per_round / 20 + 10;
  std::vector<double> ratios;
  for (int r = 0; r < rounds; ++r) {
    const int count = r + 1 == rounds ? n - per_round * (rounds - 1) : per_round;
    const std::size_t e0 = engine.samples().size(), x0 = echo.samples().size();
    bool ok = r % 2 == 0 ? engine.run(warm, count) && echo.run(warm, count)
                         : echo.run(warm, count) && engine.run(warm, count);
    if (!ok) break;
    const double pe = median_of({engine.samples().begin() + static_cast<std::ptrdiff_t>(e0), engine.samples().end()});
    const double px = median_of({echo.samples().begin() + static_cast<std::ptrdiff_t>(x0), echo.samples().end()});
    if (px > 0) ratios.push_back(pe / px);
  }
  out.engine = engine.result();
  out.echo = echo.result();
  if (!ratios.empty()) {
    out.round_ratio_min = *std::min_element(ratios.begin(), ratios.end());
    out.round_ratio_max = *std::max_element(ratios.begin(), ratios.end());
  }
  return out;
}

struct Pipelined {
  double lines_per_s = 0;
  bool in_order = false;
};

// Writes n requests on one thread while another reads and checks every reply.
Pipelined measure_pipelined(const Endpoint& ep, int n, bool echo) {
  Pipelined p;
  int fd = connect_to(ep);
  if (fd < 0) return p;
  auto request = [](int i) { return "{\"action\":\"p" + std::to_string(i) + "\"}"; };
  auto expected = [&](int i) { return echo ? request(i) : "Error: unknown action 'p" + std::to_string(i) + "'"; };
  std::string all;
  all.reserve(static_cast<std::size_t>(n) * 24);
  for (int i = 0; i < n; ++i) all += request(i) + "\n";
  std::atomic<bool> ok{true};
  auto t0 = Clock::now();
  std::thread reader_thread([&] {
    LineReader reader(fd);
    std::string reply;
    for (int i = 0; i < n; ++i) {
      if (!reader.next(reply) || reply != expected(i)) {
        std::cerr << "reply " << i << " missing or out of order: " << reply << "\n";
        ok = false;
        return;
      }
    }
  });
  bool sent = write_all(fd, all.data(), all.size());
  reader_thread.join();
  auto t1 = Clock::now();
  ::close(fd);
  p.in_order = sent && ok;
  p.lines_per_s = n / std::chrono::duration<double>(t1 - t0).count();
  return p;
}

std::string fmt_ratio(double r) {
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", r);
  return b;
}

std::string default_engine_bin() {
  fs::path self = fs::read_symlink("/proc/self/exe");
  for (fs::path dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (fs::exists(dir / "velmora_engine")) return (dir / "velmora_engine").string();
    if (dir == dir.root_path()) break;
  }
  return "velmora_engine";
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string bin = default_engine_bin();
  std::optional<Endpoint> given;
  if (argc == 4 && std::string(argv[1]) == kEchoFlag)
    run_echo_child(std::string(argv[2]) == "tcp", static_cast<pid_t>(std::atol(argv[3])));
  int rtt_n = 20000, pipe_n = 100000, rounds = 20;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--engine") {
      bin = val();
    } else if (a == "--socket") {
      given = Endpoint{};
      given->path = val();
    } else if (a == "--tcp") {
      std::string hp = val();
      given = Endpoint{};
      given->tcp = true;
      auto colon = hp.rfind(':');
      given->host = hp.substr(0, colon);
      given->port = std::atoi(hp.substr(colon + 1).c_str());
    } else if (a == "--rtt") {
      rtt_n = std::max(1, std::atoi(val().c_str()));
    } else if (a == "--rounds") {
      rounds = std::max(1, std::atoi(val().c_str()));
    } else if (a == "--pipelined") {
      pipe_n = std::max(1, std::atoi(val().c_str()));
    } else {
      std::cerr << "usage: bench_protocol [--engine PATH] [--socket PATH | --tcp HOST:PORT] [--rtt N] "
                   "[--rounds N] [--pipelined N]\n";
      return 2;
    }
  }

  const std::string request = "{\"action\":\"vwav_debug_on\"}";
  const std::string reply = "OK: vwav debug on";
  bool all_ok = true;
  std::printf("%-5s %-26s %14s %14s %8s\n", "link", "measure", "engine", "echo", "ratio");
  for (bool tcp : {false, true}) {
    if (given && given->tcp != tcp) continue;
    std::unique_ptr<EngineChild> child;
    Endpoint ep;
    if (given) {
      ep = *given;
    } else {
      child = std::make_unique<EngineChild>(bin, tcp);
      if (!child->wait_ready()) {
        std::cerr << "engine did not start (" << bin << "):\n" << child->stderr_text();
        return 1;
      }
      ep = child->endpoint();
    }
    EchoServer echo(tcp);
    if (!echo.started()) {
      std::cerr << "echo server did not start\n";
      return 1;
    }
    const RttPair rtt = measure_rtt(ep, echo.endpoint(), rtt_n, rounds, request, reply);
    const Rtt& e = rtt.engine;
    const Rtt& x = rtt.echo;
    Pipelined ep_p = measure_pipelined(ep, pipe_n, false);
    Pipelined x_p = measure_pipelined(echo.endpoint(), pipe_n, true);
    const char* link = tcp ? "tcp" : "unix";
    std::printf("%-5s %-26s %14.1f %14.1f %8.2f\n", link, "round trip p50 (us)", e.p50_us, x.p50_us,
                x.p50_us > 0 ? e.p50_us / x.p50_us : 0.0);
    std::printf("%-5s %-26s %14.1f %14.1f %8.2f\n", link, "round trip p99 (us)", e.p99_us, x.p99_us,
                x.p99_us > 0 ? e.p99_us / x.p99_us : 0.0);
    std::printf("%-5s %-26s %14s %14s %8s\n", link, "p50 ratio of single rounds", "", "",
                (fmt_ratio(rtt.round_ratio_min) + "-" + fmt_ratio(rtt.round_ratio_max)).c_str());
    std::printf("%-5s %-26s %14.0f %14.0f %8.2f\n", link, "pipelined lines/s", ep_p.lines_per_s, x_p.lines_per_s,
                x_p.lines_per_s > 0 ? ep_p.lines_per_s / x_p.lines_per_s : 0.0);
    std::printf("%-5s %-26s %14s %14s\n", link, "pipelined all in order", ep_p.in_order ? "yes" : "NO",
                x_p.in_order ? "yes" : "NO");
    const bool p50_target = e.ok && x.ok && e.p50_us <= 1.3 * x.p50_us;
    std::printf("%-5s %-26s %14s\n", link, "p50 <= 1.3 x echo p50", p50_target ? "met" : "NOT MET");
    const bool pipelined_target = ep_p.in_order && x_p.lines_per_s > 0 && ep_p.lines_per_s >= 0.7 * x_p.lines_per_s;
    std::printf("%-5s %-26s %14s\n", link, "pipelined >= 0.7 x echo", pipelined_target ? "met" : "NOT MET");
    all_ok = all_ok && e.ok && ep_p.in_order;
  }
  std::printf("(%d round trips per side in %d alternating rounds, %d pipelined requests per link)\n", rtt_n,
              std::min(rounds, rtt_n), pipe_n);
  return all_ok ? 0 : 1;
}
