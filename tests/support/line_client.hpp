#pragma once
// A line client for the engine's socket: one request line out, one reply line
// back, every wait bounded so that a hung engine fails a test instead of
// hanging it.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::test {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

class EngineProcess;

class LineClient {
 public:
  LineClient() = default;
  ~LineClient();
  LineClient(LineClient&& o) noexcept;
  LineClient& operator=(LineClient&& o) noexcept;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  // Tries again every 20 ms for up to `wait` while the socket is missing or
  // refuses (for an engine that is still starting); once without a wait.
  static std::optional<LineClient> connect_unix(const std::filesystem::path& path, Millis wait = 0ms);
  static std::optional<LineClient> connect_tcp(const std::string& host, int port);
  // Connects to wherever the engine listens (defined with EngineProcess).
  static std::optional<LineClient> connect(const EngineProcess& engine);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // Writes every byte; false on an error or when the peer takes nothing for
  // `stall` (a full socket buffer nobody drains).
  bool send(std::string_view bytes, Millis stall = 10s);
  // Sends `line` plus a line feed.
  bool send_line(std::string_view line);
  // One reply line without its line feed; nullopt at the deadline or at the
  // end of the stream before a line feed.
  std::optional<std::string> read_line(Millis deadline = 10s);
  // Everything until the peer closes (or the deadline passes).
  std::string read_all(Millis deadline = 10s);
  // Whether the peer closed its side (read returned 0) within the deadline
  // with no further bytes.
  bool at_eof(Millis deadline = 5s);
  // Sends `line` plus a line feed and reads one reply line.
  std::optional<std::string> request(std::string_view line, Millis deadline = 10s);
  // Closes the sending direction; replies can still be read.
  void shutdown_write();
  void close();

 private:
  explicit LineClient(int fd) : fd_(fd) {}
  // Reads more bytes into buf_; false on EOF, error or deadline.
  bool fill(std::chrono::steady_clock::time_point until);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace velmora::test
