/*
 * Wraps one stream socket in a client that sends text and splits what comes back into lines.
 * Received bytes pass through fill() into buf_, and the reading methods take them from there, so
 * bytes beyond one line wait for the next call. Each reading method turns its timeout into one
 * fixed end time, which repeated fills share. Once eof_ is set, fill() reads no more, though
 * buffered lines can still be taken.
 */
#include "support/line_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace velmora::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

LineClient::~LineClient() { close(); }

// The source gives up its descriptor, since its destructor would otherwise close the socket now
// owned here.
LineClient::LineClient(LineClient&& o) noexcept : fd_(o.fd_), buf_(std::move(o.buf_)), eof_(o.eof_) { o.fd_ = -1; }

LineClient& LineClient::operator=(LineClient&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    buf_ = std::move(o.buf_);
    eof_ = o.eof_;
    o.fd_ = -1;
  }
  return *this;
}

void LineClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<LineClient> LineClient::connect_unix(const fs::path& path, Millis wait) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = path.string();
  // An equal length is refused too: the zeroed array must keep one byte after the path as its
  // terminator.
  if (p.size() >= sizeof a.sun_path) return std::nullopt;
  std::memcpy(a.sun_path, p.data(), p.size());
  const auto until = Clock::now() + wait;
  for (;;) {
    // Each attempt gets a fresh socket; the one whose connect failed is closed before the next
    // try.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return LineClient(fd);
    ::close(fd);
    if (Clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::optional<LineClient> LineClient::connect_tcp(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  // Turns off Nagle's algorithm, so a short request is not held back while earlier data awaits
  // acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return LineClient(fd);
}

bool LineClient::send(std::string_view bytes, Millis stall) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE, and MSG_DONTWAIT
    // leaves the waiting to the poll below, where it can be bounded.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, POLLOUT, 0};
    // The stall limit starts anew at each wait, so a slow peer that keeps draining may take longer
    // in total.
    int r = ::poll(&p, 1, static_cast<int>(stall.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
  }
  return true;
}

bool LineClient::fill(Clock::time_point until) {
  if (eof_ || fd_ < 0) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(until - Clock::now()).count();
    // Zero is let through, so a deadline of 0 ms still polls once and picks up bytes that have
    // already arrived.
    if (left < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

std::optional<std::string> LineClient::read_line(Millis deadline) {
  auto until = Clock::now() + deadline;
  for (;;) {
    auto lf = buf_.find('\n');
    // With "a\nb" buffered, this returns "a" and keeps "b" until its line feed arrives.
    if (lf != std::string::npos) {
      std::string line = buf_.substr(0, lf);
      buf_.erase(0, lf + 1);
      return line;
    }
    if (!fill(until)) return std::nullopt;
  }
}

std::string LineClient::read_all(Millis deadline) {
  auto until = Clock::now() + deadline;
  while (fill(until)) {
  }
  std::string all = std::move(buf_);
  // A moved-from string has an unspecified value, so it is emptied before reuse.
  buf_.clear();
  return all;
}

bool LineClient::at_eof(Millis deadline) {
  auto until = Clock::now() + deadline;
  // Unread bytes end the wait at once and make the answer false, even if the peer has closed.
  while (!eof_ && buf_.empty()) {
    if (!fill(until)) break;
  }
  return eof_ && buf_.empty();
}

bool LineClient::send_line(std::string_view line) {
  std::string l(line);
  l += '\n';
  return send(l);
}

std::optional<std::string> LineClient::request(std::string_view line, Millis deadline) {
  if (!send_line(line)) return std::nullopt;
  return read_line(deadline);
}

void LineClient::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

}  // namespace velmora::test
