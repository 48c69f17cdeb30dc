// Protocol benchmark: round trip of one request in flight and pipelined
// lines per second, on a Unix socket and on TCP loopback, next to a trivial
// line echo server measured in the same run.
//
//   bench_protocol [--engine PATH] [--socket PATH | --tcp HOST:PORT]
//                  [--rtt N] [--pipelined N]
//
// Without --socket/--tcp it starts the engine itself (PATH, else
// velmora_engine beside or above this program) in a temporary directory, once
// on a Unix socket and once on TCP. The engine needs an audio output: run it
// under scripts/pulse.sh on a machine without a sound card.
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

class EchoServer {
 public:
  explicit EchoServer(bool tcp) {
    if (tcp) {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
      socklen_t len = sizeof a;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
      ep_.tcp = true;
      ep_.port = ntohs(a.sin_port);
    } else {
      tmp_.emplace("velmora-bench-echo");
      ep_.path = (*tmp_ / "echo.sock").string();
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::strncpy(a.sun_path, ep_.path.c_str(), sizeof a.sun_path - 1);
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ::listen(listen_fd_, 64);
    thread_ = std::thread([this] { run(); });
  }
  ~EchoServer() {
    stop_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  const Endpoint& endpoint() const { return ep_; }

 private:
  void run() {
    while (!stop_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stop_) return;
        continue;
      }
      if (ep_.tcp) {
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      }
      conns_.emplace_back([fd] {
        // Echoes each line back, one write per line.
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
  Endpoint ep_;
  std::optional<velmora::test::TempDir> tmp_;  // Unix: holds the socket
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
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

Rtt measure_rtt(const Endpoint& ep, int n, const std::string& request, const std::string& expected) {
  Rtt r;
  int fd = connect_to(ep);
  if (fd < 0) return r;
  LineReader reader(fd);
  std::string line = request + "\n", reply;
  std::vector<double> us;
  us.reserve(static_cast<std::size_t>(n));
  // A short warm-up, not counted.
  for (int i = 0; i < n / 20 + 10; ++i) {
    if (!write_all(fd, line.data(), line.size()) || !reader.next(reply)) return ::close(fd), r;
  }
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    if (!write_all(fd, line.data(), line.size()) || !reader.next(reply)) return ::close(fd), r;
    auto t1 = Clock::now();
    if (!expected.empty() && reply != expected) {
      std::cerr << "unexpected reply: " << reply << "\n";
      return ::close(fd), r;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(fd);
  std::sort(us.begin(), us.end());
  r.p50_us = us[us.size() / 2];
  r.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  r.ok = true;
  return r;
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
  int rtt_n = 20000, pipe_n = 100000;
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
    } else if (a == "--pipelined") {
      pipe_n = std::max(1, std::atoi(val().c_str()));
    } else {
      std::cerr << "usage: bench_protocol [--engine PATH] [--socket PATH | --tcp HOST:PORT] [--rtt N] "
                   "[--pipelined N]\n";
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
    Rtt e = measure_rtt(ep, rtt_n, request, reply);
    Rtt x = measure_rtt(echo.endpoint(), rtt_n, request, request);
    Pipelined ep_p = measure_pipelined(ep, pipe_n, false);
    Pipelined x_p = measure_pipelined(echo.endpoint(), pipe_n, true);
    const char* link = tcp ? "tcp" : "unix";
    std::printf("%-5s %-26s %14.1f %14.1f %8.2f\n", link, "round trip p50 (us)", e.p50_us, x.p50_us,
                x.p50_us > 0 ? e.p50_us / x.p50_us : 0.0);
    std::printf("%-5s %-26s %14.1f %14.1f %8.2f\n", link, "round trip p99 (us)", e.p99_us, x.p99_us,
                x.p99_us > 0 ? e.p99_us / x.p99_us : 0.0);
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
  std::printf("(%d round trips, %d pipelined requests per link)\n", rtt_n, pipe_n);
  return all_ok ? 0 : 1;
}
