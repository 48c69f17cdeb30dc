#pragma once
// The client side of the engine's line protocol: endpoints, errors that keep
// their kind and system number, the socket time-out, connecting, writing one
// request line and reading one reply line (one-shot or over a persistent
// connection).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::cli {

// ---------------------------------------------------------------- errors

// An error of the run. Three origins: a message of the client's own, one of
// the standard messages (invalid address, invalid UTF-8 ...), or a system
// error with its errno.
struct ClientError {
  enum class Origin { Own, Standard, Os };
  Origin origin = Origin::Own;
  std::string kind;     // a short category name, e.g. "InvalidInput"
  std::string message;  // the message without decoration
  int os_code = 0;

  static ClientError own(std::string message);
  static ClientError standard(std::string kind, std::string message);
  static ClientError os(int code);

  // The message as the fail log and session mode show it: own and standard
  // messages unchanged, a system error as "{strerror} (os error {errno})".
  std::string message_text() const;
  // The form shown after "Error: " when a run ends: an own message quoted with
  // escapes, otherwise the kind, the message and the system number.
  std::string diagnostic() const;
};

// Value or ClientError.
template <class T>
class [[nodiscard]] ClientResult {
 public:
  ClientResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  ClientResult(ClientError e) : v_(std::in_place_index<1>, std::move(e)) {}
  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  const ClientError& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, ClientError> v_;
};

struct Done {};

// ---------------------------------------------------------------- endpoint

struct TcpEndpoint {
  std::string address;  // host and port joined by a colon
  bool operator==(const TcpEndpoint&) const = default;
};
struct UnixEndpoint {
  std::string path;
  // The default path in the shared temporary folder: another user could
  // have put a socket there, so only one of this user's or root's is used.
  // A named socket may be a shared one on purpose.
  bool shared_folder_default = false;
  bool operator==(const UnixEndpoint&) const = default;
};
using EngineEndpoint = std::variant<TcpEndpoint, UnixEndpoint>;

inline constexpr const char* kDefaultSocketPath = "/tmp/velmora_engine.sock";

// The read and write time-out of the engine socket, with nanosecond
// resolution. Seconds beyond what the socket layer can hold mean that reads
// and writes wait without limit.
struct SocketTimeout {
  std::uint64_t seconds = 5;
  std::uint32_t nanos = 0;
  bool operator==(const SocketTimeout&) const = default;
  bool is_zero() const { return seconds == 0 && nanos == 0; }
};

// ---------------------------------------------------------------- sockets

// An owned descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Reads lines through an 8192-byte buffer that lives as long as the reader,
// so bytes past one line start the next.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  explicit LineReader(int fd) : fd_(fd), buf_(kBufferSize) {}

  enum class Status { Line, End, Error };
  struct Read {
    Status status;
    int error = 0;  // errno when status is Error
  };
  // Appends the bytes up to and including the next line feed to `line`.
  // Line: a line feed was reached. End: the stream ended (line may hold the
  // bytes of a last, unterminated line). Error: a read failed; the bytes
  // collected before it stay in `line`. Interrupted reads are repeated.
  Read read_line(std::string& line);

 private:
  int fd_;
  std::vector<char> buf_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

// Resolve and connect, then set TCP no-delay and the two time-outs.
ClientResult<Fd> connect_engine(const EngineEndpoint& endpoint, SocketTimeout timeout);

// The socket option value of a time-out: whole seconds and the microseconds
// of the nanoseconds (truncated), at least one microsecond; all zero (no
// time-out) when the seconds exceed what the option can hold. The caller
// refuses a zero time-out first.
struct TimevalParts {
  std::int64_t seconds;
  std::int64_t micros;
  bool operator==(const TimevalParts&) const = default;
};
TimevalParts socket_timeval(SocketTimeout timeout);

// Apply the time-out as receive and send time-out of a socket.
ClientResult<Done> set_socket_timeouts(int fd, SocketTimeout timeout);

// The compact, key-sorted request line with its line feed.
ClientResult<std::string> encode_request_line(const nlohmann::json& request);

// Write every byte (partial writes continue, interrupted writes repeat).
ClientResult<Done> write_all(int fd, std::string_view bytes);

// Turn what a LineReader collected into the reply or its error.
ClientResult<std::string> finish_reply(std::string&& collected, LineReader::Read how);

// One-shot: read one reply line with a fresh reader.
ClientResult<std::string> read_reply_line(int fd);

// One-shot exchange: connect, write the line, read the reply, close.
ClientResult<std::string> exchange_once(const EngineEndpoint& endpoint, SocketTimeout timeout,
                                        const nlohmann::json& request);

// A connection that lives for a whole session: the socket for writing and a
// persistent reader over a duplicate of its descriptor.
class EngineConnection {
 public:
  static ClientResult<EngineConnection> open(const EngineEndpoint& endpoint, SocketTimeout timeout);

  // Write the request line, then read its reply. A reply whose read timed
  // out is still owed by the engine; when it arrives later it is read and
  // handed back in `discarded` before the reply to this request is read, so
  // replies never pair with the wrong request.
  ClientResult<std::string> send_request(const nlohmann::json& request, std::vector<std::string>* discarded = nullptr);

  int socket_fd() const { return socket_.get(); }
  int owed_replies() const { return owed_; }

  EngineConnection(EngineConnection&&) noexcept = default;
  EngineConnection& operator=(EngineConnection&&) noexcept = default;

 private:
  EngineConnection(Fd socket, Fd reader_fd);
  Fd socket_;
  Fd reader_fd_;
  std::unique_ptr<LineReader> reader_;
  int owed_ = 0;
};

}  // namespace velmora::cli
