#pragma once
// Helpers for the loading tests: WAV files made on the spot, environment
// overrides, a loopback HTTP server and fake yt-dlp programs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/velmora_test.hpp"

namespace velmora::loadtest {

namespace fs = std::filesystem;

using velmora::test::TempDir;

inline void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void put_le(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The 44-byte RIFF WAVE header: format tag (1 PCM, 3 float), channels, rate,
// bytes per sample and the size of the data chunk that follows.
inline void put_wav_header(std::vector<std::uint8_t>& b, std::uint16_t format, std::uint16_t channels,
                           std::uint32_t rate, std::uint32_t sample_bytes, std::uint32_t data) {
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  put_le(b, 36 + data, 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le(b, 16, 4);
  put_le(b, format, 2);
  put_le(b, channels, 2);
  put_le(b, rate, 4);
  put_le(b, rate * channels * sample_bytes, 4);
  put_le(b, channels * sample_bytes, 2);
  put_le(b, sample_bytes * 8, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  put_le(b, data, 4);
}

// A 16-bit PCM WAV image.
inline std::vector<std::uint8_t> wav_pcm16(const std::vector<std::int16_t>& samples, std::uint32_t rate,
                                           std::uint16_t channels) {
  std::vector<std::uint8_t> b;
  put_wav_header(b, 1, channels, rate, 2, static_cast<std::uint32_t>(samples.size() * 2));
  for (auto s : samples) put_le(b, static_cast<std::uint16_t>(s), 2);
  return b;
}

// A 32-bit float WAV image.
inline std::vector<std::uint8_t> wav_f32(const std::vector<float>& samples, std::uint32_t rate,
                                         std::uint16_t channels) {
  std::vector<std::uint8_t> b;
  put_wav_header(b, 3, channels, rate, 4, static_cast<std::uint32_t>(samples.size() * 4));
  for (float s : samples) {
    std::uint32_t u;
    std::memcpy(&u, &s, 4);
    put_le(b, u, 4);
  }
  return b;
}

// n frames of a mono ramp, distinct per seed, so files can be told apart.
inline std::vector<std::int16_t> ramp(std::size_t n, int seed = 1) {
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>((static_cast<int>(i) * 37 + seed * 1000) % 20000);
  return s;
}

inline void write_wav(const std::string& path, std::size_t frames = 64, int seed = 1, std::uint32_t rate = 8000) {
  write_bytes(path, wav_pcm16(ramp(frames, seed), rate, 1));
}

// A small HTTP/1.0 server on 127.0.0.1: each route gives the raw answer
// (status line, headers and body); unknown paths answer 404.
class LoopbackHttp {
 public:
  using Route = std::function<std::string()>;
  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    std::vector<std::thread> w;
    {
      std::lock_guard lk(m_);
      w.swap(workers_);
    }
    for (auto& t : w) t.join();
  }
  void route(const std::string& path, Route r) {
    std::lock_guard lk(m_);
    routes_[path] = std::move(r);
  }
  void body(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::string b(bytes.begin(), bytes.end());
    route(path, [b] { return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b; });
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int requests(const std::string& path) {
    std::lock_guard lk(m_);
    return counts_[path];
  }
  // A route that stalls before answering; released when the server stops.
  static std::string stall_forever(std::atomic<bool>& stop) {
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return "";
  }
  std::atomic<bool>& stopping() { return stop_; }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      std::lock_guard lk(m_);
      workers_.emplace_back([this, c] { handle(c); });
    }
  }
  void handle(int c) {
    std::string req;
    char buf[1024];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string path;
    auto sp = req.find(' ');
    if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Route r;
    {
      std::lock_guard lk(m_);
      ++counts_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    std::string answer = r ? r() : "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    std::size_t done = 0;
    while (done < answer.size()) {
      ssize_t w = ::send(c, answer.data() + done, answer.size() - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += static_cast<std::size_t>(w);
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> counts_;
  std::vector<std::thread> workers_;
};

// Writes an executable shell script (a test stand-in for an external
// program); the engine starts it by path with an argument vector.
inline std::string write_script(const std::string& path, const std::string& body) {
  std::ofstream f(path, std::ios::trunc);
  f << "#!/bin/sh\n" << body;
  f.close();
  ::chmod(path.c_str(), 0755);
  return path;
}

}  // namespace velmora::loadtest
