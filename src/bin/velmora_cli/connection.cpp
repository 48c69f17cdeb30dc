/*
 * Carries JSON requests to the engine over TCP or a Unix socket and brings back one text line per
 * request. A request is encoded first, then written in full by write_all, and the answer passes
 * through LineReader into finish_reply, which decides between reply and error. exchange_once does
 * this on a connection of its own, while EngineConnection keeps the socket, the read buffer and a
 * count of late replies between requests. Failures travel as ClientError values, and Fd closes the
 * descriptors on each early return.
 */
#include "bin/velmora_cli/connection.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/text.hpp"
#include "bin/velmora_cli/grammar.hpp"

namespace velmora::cli {

// ---------------------------------------------------------------- errors

namespace {

// The names appear only in ClientError::diagnostic(); message_text() leaves them out. A code not
// listed still keeps its number in os_code.
const char* errno_kind(int code) {
  switch (code) {
    case ENOENT: return "NotFound";
    case EACCES:
    case EPERM: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EPIPE: return "BrokenPipe";
    case EAGAIN: return "WouldBlock";
    case ETIMEDOUT: return "TimedOut";
    case EINTR: return "Interrupted";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETUNREACH: return "NetworkUnreachable";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENAMETOOLONG: return "InvalidFilename";
    case EISDIR: return "IsADirectory";
    case ENOTDIR: return "NotADirectory";
    case EINVAL: return "InvalidInput";
    case ENOMEM: return "OutOfMemory";
    default: return "Uncategorized";
  }
}

}  // namespace

ClientError ClientError::own(std::string message) { return ClientError{Origin::Own, "Other", std::move(message), 0}; }

ClientError ClientError::standard(std::string kind, std::string message) {
  return ClientError{Origin::Standard, std::move(kind), std::move(message), 0};
}

// Both the kind and the text are derived from the code, so callers must pass errno before another
// call can change it.
ClientError ClientError::os(int code) { return ClientError{Origin::Os, errno_kind(code), std::strerror(code), code}; }

// With ECONNREFUSED on Linux this gives "Connection refused (os error 111)"; diagnostic() puts
// "ConnectionRefused: " in front of the same text.
std::string ClientError::message_text() const {
  if (origin == Origin::Os) return message + " (os error " + std::to_string(os_code) + ")";
  return message;
}

std::string ClientError::diagnostic() const {
  switch (origin) {
    case Origin::Own: return debug_quote(message);
    case Origin::Standard: return kind + ": " + message;
    // Leaves the switch for the return below it, which serves system errors.
    case Origin::Os: break;
  }
  return kind + ": " + message + " (os error " + std::to_string(os_code) + ")";
}

// ---------------------------------------------------------------- Fd

Fd& Fd::operator=(Fd&& o) noexcept {
  // Without this test a self-assignment would close the descriptor and then keep -1.
  if (this != &o) {
    reset();
    // The source is left with -1, so its destructor cannot close the descriptor that now belongs
    // here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second reset, or the destructor after a reset, do nothing.
  fd_ = -1;
}

// ---------------------------------------------------------------- LineReader

LineReader::Read LineReader::read_line(std::string& line) {
  // Serves buffered bytes before it reads more. With "ab\ncd" buffered, the first call appends
  // "ab\n" and leaves pos_ at 3; the next appends "cd", empties the buffer and reads on until a
  // line feed, the end or an error.
  for (;;) {
    if (pos_ < len_) {
      const char* start = buf_.data() + pos_;
      const void* nl = std::memchr(start, '\n', len_ - pos_);
      if (nl) {
        // The extra 1 takes the line feed along, so a blank line arrives as "\n" and differs from
        // an ended stream that gave no bytes.
        std::size_t n = static_cast<const char*>(nl) - start + 1;
        line.append(start, n);
        pos_ += n;
        return {Status::Line, 0};
      }
      line.append(start, len_ - pos_);
      // The tail has been copied to the caller's line, so the whole buffer is free for the next
      // read.
      pos_ = len_ = 0;
    }
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return {Status::Error, errno};
    }
    if (n == 0) return {Status::End, 0};
    pos_ = 0;
    len_ = static_cast<std::size_t>(n);
  }
}

// ---------------------------------------------------------------- connect

TimevalParts socket_timeval(SocketTimeout timeout) {
  // A zero timeval means no time-out to the socket layer, so a value too large for time_t becomes
  // an unlimited wait instead of wrapping round in the cast.
  if (timeout.seconds > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())) return {0, 0};
  TimevalParts tv{static_cast<std::int64_t>(timeout.seconds), static_cast<std::int64_t>(timeout.nanos / 1000)};
  // Truncation can turn a short wait into zero, which would mean waiting forever: 500 nanoseconds
  // divide to 0 microseconds and are raised to 1.
  if (tv.seconds == 0 && tv.micros == 0) tv.micros = 1;
  return tv;
}

ClientResult<Done> set_socket_timeouts(int fd, SocketTimeout timeout) {
  // Refused here because socket_timeval would turn a zero duration into one microsecond.
  if (timeout.is_zero()) return ClientError::standard("InvalidInput", "cannot set a 0 duration timeout");
  const TimevalParts parts = socket_timeval(timeout);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(parts.seconds);
  tv.tv_usec = static_cast<suseconds_t>(parts.micros);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return ClientError::os(errno);
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return ClientError::os(errno);
  return Done{};
}

namespace {

// Port text: decimal digits only, 0 to 65535.
bool parse_port(std::string_view text, std::uint16_t& port) {
  // Five digits at most keep the sum at or below 99999, so it cannot overflow; 70000 passes this
  // test and fails the range test after the loop.
  if (text.empty() || text.size() > 5) return false;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

ClientResult<Fd> connect_tcp(const std::string& address) {
  // The last colon separates the port, since an IPv6 host has colons itself: "[::1]:7000" gives
  // port 7000 and host "[::1]", whose brackets are removed below because getaddrinfo expects the
  // bare address.
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return ClientError::standard("InvalidInput", "invalid socket address");
  std::uint16_t port = 0;
  if (!parse_port(std::string_view(address).substr(colon + 1), port))
    return ClientError::standard("InvalidInput", "invalid port value");
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // No service name is passed, so the port is written into each address by hand in the loop.
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    // Only with EAI_SYSTEM does errno hold the cause; other codes have their text in gai_strerror.
    if (rc == EAI_SYSTEM) return ClientError::os(errno);
    return ClientError::standard("Uncategorized",
                                 std::string("failed to look up address information: ") + ::gai_strerror(rc));
  }
  // Each failed attempt overwrites this, so the caller sees the error of the last address tried,
  // or this text if none was IPv4 or IPv6.
  ClientError last = ClientError::standard("InvalidInput", "could not resolve to any addresses");
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(port);
    } else if (ai->ai_family == AF_INET6) {
      reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(port);
    } else {
      continue;
    }
    // Scoped to one pass of the loop, so a failed candidate is closed before the next address is
    // tried.
    Fd fd(::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = ClientError::os(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      last = ClientError::os(errno);
      continue;
    }
    ::freeaddrinfo(list);
    return fd;
  }
  ::freeaddrinfo(list);
  return last;
}

ClientResult<Fd> connect_unix(const std::string& path, bool check_owner) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return ClientError::own("velmora_engine not running (missing socket " + path + ")");
  if (check_owner) {
    // The socket and any link to it must be this user's or root's.
    struct stat link {};
    const uid_t me = ::geteuid();
    // stat follows a symbolic link and lstat does not, so the two owners are those of the target
    // and of the link itself. For a plain socket they are the same; if lstat fails, the target's
    // owner is checked twice.
    for (uid_t owner : {st.st_uid, ::lstat(path.c_str(), &link) == 0 ? link.st_uid : st.st_uid}) {
      if (owner != me && owner != 0)
        return ClientError::own("socket '" + path + "' is owned by uid " + std::to_string(owner) + ", not by you");
    }
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equality is refused too: the path must leave one byte of the zeroed sun_path as its
  // terminator.
  if (path.size() >= sizeof sa.sun_path) return ClientError::os(ENAMETOOLONG);
  std::memcpy(sa.sun_path, path.data(), path.size());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return ClientError::os(errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return ClientError::os(errno);
  return fd;
}

bool is_timeout(const ClientError& e) {
  // A read that exceeds SO_RCVTIMEO fails with EAGAIN, not ETIMEDOUT, so both count.
  return e.origin == ClientError::Origin::Os && (e.os_code == EAGAIN || e.os_code == ETIMEDOUT);
}

}  // namespace

ClientResult<Fd> connect_engine(const EngineEndpoint& endpoint, SocketTimeout timeout) {
  if (const auto* tcp = std::get_if<TcpEndpoint>(&endpoint)) {
    auto fd = connect_tcp(tcp->address);
    if (!fd) return fd.error();
    int one = 1;
    // Turns off Nagle's algorithm, so a small request is not held back to be merged with later
    // data.
    if (::setsockopt(fd.value().get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return ClientError::os(errno);
    auto set = set_socket_timeouts(fd.value().get(), timeout);
    if (!set) return set.error();
    return fd;
  }
  const auto& unix_endpoint = std::get<UnixEndpoint>(endpoint);
  auto fd = connect_unix(unix_endpoint.path, unix_endpoint.shared_folder_default);
  if (!fd) return fd.error();
  auto set = set_socket_timeouts(fd.value().get(), timeout);
  if (!set) return set.error();
  return fd;
}

// ---------------------------------------------------------------- lines

ClientResult<std::string> encode_request_line(const nlohmann::json& request) {
  std::string line;
  try {
    // dump() throws on strings that are not valid UTF-8; it also escapes line feeds inside
    // strings, so the one appended below is the only one in the request.
    line = request.dump();
  } catch (const nlohmann::json::exception&) {
    return ClientError::standard("InvalidData", "request text is not valid UTF-8");
  }
  line.push_back('\n');
  return line;
}

ClientResult<Done> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a closed peer come back as EPIPE instead of raising SIGPIPE, which would
    // end the process by default.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // send works on sockets only; this lets the function also write to a pipe or a file.
      if (errno == ENOTSOCK) {
        n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
      }
      if (n < 0) return ClientError::os(errno);
    }
    // The view is not empty here, so a count of zero means no progress, and looping on could go on
    // forever.
    if (n == 0) return ClientError::standard("WriteZero", "failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Done{};
}

ClientResult<std::string> finish_reply(std::string&& collected, LineReader::Read how) {
  if (how.status == LineReader::Status::Error) return ClientError::os(how.error);
  if (!is_valid_utf8(collected)) return ClientError::standard("InvalidData", "stream did not contain valid UTF-8");
  // Must come before the line feeds are stripped: a bare "\n" is a valid empty reply, while no
  // bytes at all means that the stream ended.
  if (collected.empty()) return ClientError::own("connection closed by engine");
  while (!collected.empty() && collected.back() == '\n') collected.pop_back();
  return std::move(collected);
}

ClientResult<std::string> read_reply_line(int fd) {
  LineReader reader(fd);
  std::string collected;
  auto how = reader.read_line(collected);
  return finish_reply(std::move(collected), how);
}

ClientResult<std::string> exchange_once(const EngineEndpoint& endpoint, SocketTimeout timeout,
                                        const nlohmann::json& request) {
  // Encoding comes first, so a request that cannot be encoded never opens a connection.
  auto line = encode_request_line(request);
  if (!line) return line.error();
  auto fd = connect_engine(endpoint, timeout);
  if (!fd) return fd.error();
  auto wrote = write_all(fd.value().get(), line.value());
  if (!wrote) return wrote.error();
  return read_reply_line(fd.value().get());
}

// ---------------------------------------------------------------- session

EngineConnection::EngineConnection(Fd socket, Fd reader_fd)
    : socket_(std::move(socket)),
      reader_fd_(std::move(reader_fd)),
      reader_(std::make_unique<LineReader>(reader_fd_.get())) {}

ClientResult<EngineConnection> EngineConnection::open(const EngineEndpoint& endpoint, SocketTimeout timeout) {
  auto fd = connect_engine(endpoint, timeout);
  if (!fd) return fd.error();
  // The duplicate refers to the same socket, so the time-outs set by connect_engine apply to reads
  // through it as well.
  Fd dup(::fcntl(fd.value().get(), F_DUPFD_CLOEXEC, 0));
  if (!dup.valid()) return ClientError::os(errno);
  return EngineConnection(std::move(fd.value()), std::move(dup));
}

// Replies carry no id that is checked here, so pairing rests on order and on owed_. If A times
// out, owed_ becomes 1; B is then written, A's late reply is read first and owed_ returns to 0,
// and the next line belongs to B.
ClientResult<std::string> EngineConnection::send_request(const nlohmann::json& request,
                                                         std::vector<std::string>* discarded) {
  auto line = encode_request_line(request);
  if (!line) return line.error();
  auto wrote = write_all(socket_.get(), line.value());
  if (!wrote) return wrote.error();

  const auto read_one = [&]() {
    std::string collected;
    auto how = reader_->read_line(collected);
    return finish_reply(std::move(collected), how);
  };

  // Replies still owed to earlier requests come first.
  while (owed_ > 0) {
    auto late = read_one();
    if (late) {
      --owed_;
      if (discarded) discarded->push_back(std::move(late.value()));
      continue;
    }
    if (is_timeout(late.error())) {
      // If A's reply is still missing when B has been sent, owed_ goes from 1 to 2, and the next
      // request has two lines to skip.
      ++owed_;  // this request's reply is owed as well
      return late.error();
    }
    // Among the errors that finish_reply returns, only the UTF-8 one has this origin.
    if (late.error().origin == ClientError::Origin::Standard) {
      // A whole line that was not UTF-8: it was the late reply all the same.
      --owed_;
      if (discarded) discarded->push_back("(reply not valid UTF-8)");
      continue;
    }
    return late.error();
  }

  auto reply = read_one();
  // Only a time-out leaves a reply to come; after other errors the count stays as it is.
  if (!reply && is_timeout(reply.error())) ++owed_;
  return reply;
}

}  // namespace velmora::cli
