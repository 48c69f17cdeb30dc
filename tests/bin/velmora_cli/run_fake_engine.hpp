/*
 * Runs a line-based server on a thread of its own, so that a test can drive the client over a real
 * socket. The constructor binds and listens before it starts the thread, so a client may connect
 * as soon as the object exists. The thread serves one connection at a time: it cuts the input at
 * line feeds, records the line under a mutex, asks the responder and sends the answer. The test's
 * thread reads the record as a copy and the connection count through an atomic.
 */
#pragma once
// A stand-in for the engine's socket server: listens on a Unix socket or on
// TCP loopback, records every request line and answers as the test tells it
// (any bytes, after a delay, or by closing the connection).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace velmora::cli::testing {

struct FakeAnswer {
  std::string bytes;   // written as they are (may hold several lines or none)
  int delay_ms = 0;    // wait before writing
  bool close = false;  // close the connection after writing
};

class FakeEngine {
 public:
  using Responder = std::function<FakeAnswer(const std::string& line, int index)>;

  enum class Kind { Unix, Tcp };

  explicit FakeEngine(Kind kind, Responder responder = echo_ok, bool close_on_accept = false)
      : responder_(std::move(responder)), close_on_accept_(close_on_accept) {
    if (kind == Kind::Unix) {
      tmp_.emplace("velmora-fake");
      path_ = (*tmp_ / "engine.sock").string();
      listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un sa{};
      sa.sun_family = AF_UNIX;
      // The struct is zeroed and one byte is left over, so the path stays terminated.
      std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
      sa.sin_port = 0;
      ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
      address_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
    }
    ::listen(listen_fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }

  ~FakeEngine() {
    // The idle loops look at this flag about every 20 ms, so the join is short unless an answer's
    // delay is running. The listening socket is closed after the join because the thread still
    // polls it.
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }

  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  static FakeAnswer echo_ok(const std::string& line, int) { return {"OK: " + line + "\n"}; }

  const std::string& path() const { return path_; }        // Unix
  const std::string& address() const { return address_; }  // TCP

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  int connections() const { return connections_.load(); }
  // Accepting runs on the server's thread: wait (up to 2 s) until it has
  // taken at least `n` connections.
  int wait_connections(int n) const {
    for (int i = 0; i < 200 && connections_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return connections_.load();
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Counted before any line is handled, so a client that has a reply is already in the count.
      ++connections_;
      if (!close_on_accept_) handle(fd);
      ::close(fd);
    }
  }

  void handle(int fd) {
    std::string pending;
    char buf[4096];
    while (!stop_) {
      std::size_t nl;
      // Answers the complete lines already received before polling again; an unfinished line stays
      // in pending.
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        int index;
        {
          std::lock_guard lock(mu_);
          lines_.push_back(line);
          // Counts from 0 over all connections, not per connection.
          index = static_cast<int>(lines_.size()) - 1;
        }
        FakeAnswer a = responder_(line, index);
        if (a.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.delay_ms));
        std::size_t off = 0;
        while (off < a.bytes.size()) {
          // A send may take only part of the bytes, hence the offset. MSG_NOSIGNAL turns a closed
          // peer into an error return instead of a SIGPIPE that would end the test program.
          ssize_t n = ::send(fd, a.bytes.data() + off, a.bytes.size() - off, MSG_NOSIGNAL);
          if (n <= 0) return;
          off += static_cast<std::size_t>(n);
        }
        if (a.close) return;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      // At end of stream an unfinished line is dropped without being recorded.
      if (n <= 0) return;
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }

  Responder responder_;
  bool close_on_accept_ = false;
  std::optional<test::TempDir> tmp_;  // Unix: holds the socket
  std::string path_, address_;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::thread thread_;
};

}  // namespace velmora::cli::testing
