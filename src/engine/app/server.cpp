#include "engine/app/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <iostream>
#include <system_error>
#include <variant>

#include <asio/experimental/as_tuple.hpp>

#include "base/duration.hpp"
#include "base/text.hpp"
#include "engine/app/action_registry.hpp"
#include "engine/app/handle_command.hpp"
#include "engine/app/logs.hpp"
#include "engine/app/memory_trim.hpp"
#include "engine/protocol/command.hpp"
#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/range_values.hpp"
#include "engine/protocol/request_text.hpp"
#include "engine/tracks/hrtf_state.hpp"

namespace velmora {

ListenEndpoint choose_listen_endpoint(const EngineConfig& cfg) {
  if (auto v = env_text("VELMORA_ENGINE_TCP_ADDR")) return {ListenEndpoint::Kind::Tcp, *v};
  if (auto v = env_text("VELMORA_ENGINE_SOCK")) return {ListenEndpoint::Kind::Unix, *v};
  if (cfg.tcp_addr) return {ListenEndpoint::Kind::Tcp, *cfg.tcp_addr};
  if (cfg.socket) return {ListenEndpoint::Kind::Unix, *cfg.socket};
  return {ListenEndpoint::Kind::Unix, kDefaultSocketPath};
}

std::string choose_hrtf_path(const EngineConfig& cfg) {
  if (auto v = env_text("VELMORA_HRTF_PATH")) return *v;
  if (cfg.hrtf_path) return *cfg.hrtf_path;
  return kDefaultHrtfPath;
}

mode_t choose_socket_mode(const EngineConfig& cfg, std::string* warning) {
  std::optional<std::string> text = env_text("VELMORA_SOCKET_MODE");
  if (!text) text = cfg.socket_mode;
  if (!text) return kDefaultSocketMode;
  std::string_view t = *text;
  if (t.size() > 1 && t[0] == '0' && (t[1] == 'o' || t[1] == 'O')) t.remove_prefix(2);
  bool ok = !t.empty() && t.size() <= 4;
  unsigned mode = 0;
  for (char c : t) {
    if (c < '0' || c > '7') {
      ok = false;
      break;
    }
    mode = mode * 8 + static_cast<unsigned>(c - '0');
  }
  if (!ok || mode > 0777) {
    if (warning) *warning = "Warning: invalid socket mode '" + *text + "'; using 0600";
    return kDefaultSocketMode;
  }
  return static_cast<mode_t>(mode);
}

bool reply_goes_to_error_log(std::string_view escaped) {
  std::string_view t = trim_unicode_ws_start(escaped);
  if (t.starts_with("Error:") || t.starts_with("Warning:")) return true;
  if (t.size() >= 7 && ascii_iequals(t.substr(0, 7), "aerror:")) return true;
  return false;
}

bool looks_like_http(std::string_view line) {
  // "Host:" in any letter case, as every HTTP/1.1 request carries it.
  if (line.size() >= 5) {
    std::string head(line.substr(0, 5));
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (head == "host:") return true;
  }
  // A request line: method, target, version ("POST / HTTP/1.1"), in any
  // letter case, or the HTTP/2 preface ("PRI * HTTP/2.0").
  const auto first = line.find(' ');
  const auto last = line.rfind(' ');
  if (first == std::string_view::npos || first == 0 || last == first) return false;
  for (char c : line.substr(0, first))
    if (!std::isalpha(static_cast<unsigned char>(c))) return false;
  const std::string_view version = line.substr(last + 1);
  if (version.size() != 8 || !ascii_iequals(version.substr(0, 5), "http/")) return false;
  const std::string_view number = version.substr(5);
  return (number[0] == '1' && number[1] == '.' && number[2] >= '0' && number[2] <= '9') || number == "2.0";
}

bool is_loopback_host(const std::string& address) {
  std::string host = address;
  auto colon = host.rfind(':');
  if (colon != std::string::npos) host = host.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  return false;
}

namespace {

using Executor = asio::any_io_executor;

// ---------------------------------------------------------------- listening

struct ListenError {
  StartupError err;
};

StartupError errno_error(int e) { return StartupError::system(e); }

// Whether an engine answers at the socket `path`: a connect without blocking
// that succeeds or would block finds one listening. A refused connect or no
// file finds none; any other error is taken as none, as before this check.
bool engine_listening_at(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  const int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int e = errno;
  ::close(fd);
  return rc == 0 || e == EAGAIN || e == EINPROGRESS;
}

// A Unix socket file left by an earlier run, or a dangling entry, is removed;
// any other file stays and binding then fails. A socket an engine still
// listens on is left to it, and start-up ends.
std::optional<StartupError> remove_stale_socket(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  bool stale = S_ISSOCK(st.st_mode);
  if (S_ISLNK(st.st_mode)) {
    struct stat target {};
    stale = ::stat(path.c_str(), &target) != 0 || S_ISSOCK(target.st_mode);
  }
  if (!stale) return std::nullopt;
  if (engine_listening_at(path)) return StartupError::text("another engine is listening on '" + path + "'");
  ::unlink(path.c_str());
  return std::nullopt;
}

std::variant<int, StartupError> bind_unix(const std::string& path, mode_t mode) {
  if (path.find('\0') != std::string::npos && !(path.size() > 0 && path[0] == '\0'))
    return StartupError::text("paths must not contain interior null bytes");
  bool abstract = !path.empty() && path[0] == '\0';
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (abstract) {
    if (path.size() - 1 >= sizeof(addr.sun_path))
      return StartupError::text("abstract socket name must be shorter than SUN_LEN");
  } else if (path.size() >= sizeof(addr.sun_path)) {
    return StartupError::text("path must be shorter than SUN_LEN");
  }
  if (!abstract && !path.empty())
    if (auto live = remove_stale_socket(path)) return *live;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno_error(errno);
  std::memcpy(addr.sun_path, path.data(), path.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (abstract ? 0 : 1));
  if (path.empty()) len = static_cast<socklen_t>(sizeof(sa_family_t));
  // Create the file with no access for others, then set the chosen mode.
  mode_t old_mask = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  int bind_errno = errno;
  ::umask(old_mask);
  if (rc != 0) {
    ::close(fd);
    return errno_error(bind_errno);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return errno_error(e);
  }
  if (abstract) {
    ::close(fd);
    return StartupError::text("file name contained an unexpected NUL byte");
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int e = errno;
    ::close(fd);
    return errno_error(e);
  }
  while (::chmod(path.c_str(), mode) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return errno_error(e);
  }
  return fd;
}

// A port: one to five decimal digits, at most 65535.
std::optional<uint16_t> parse_port(const std::string& text) {
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long p = std::stoul(text);
  if (p > 65535) return std::nullopt;
  return static_cast<uint16_t>(p);
}

// "1.2.3.4:80" and "[::1]:80" are used directly.
std::optional<sockaddr_storage> parse_literal_socket_addr(const std::string& text, socklen_t& len) {
  sockaddr_storage ss{};
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
    if (inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &a6->sin6_addr) != 1) return std::nullopt;
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(*p);
    len = sizeof(sockaddr_in6);
    return ss;
  }
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) != 1) return std::nullopt;
  a4->sin_family = AF_INET;
  a4->sin_port = htons(*p);
  len = sizeof(sockaddr_in);
  return ss;
}

struct Resolved {
  std::vector<std::pair<sockaddr_storage, socklen_t>> addrs;
};

std::variant<Resolved, StartupError> resolve_tcp(const std::string& text) {
  Resolved r;
  socklen_t len = 0;
  if (auto lit = parse_literal_socket_addr(text, len)) {
    r.addrs.emplace_back(*lit, len);
    return r;
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return StartupError::text("invalid socket address");
  std::string host = text.substr(0, colon), port = text.substr(colon + 1);
  if (!parse_port(port)) return StartupError::text("invalid port value");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_family = AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    std::string msg = rc == EAI_SYSTEM ? std::strerror(errno) : gai_strerror(rc);
    return StartupError::text("failed to lookup address information: " + msg);
  }
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    sockaddr_storage ss{};
    std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
    r.addrs.emplace_back(ss, static_cast<socklen_t>(ai->ai_addrlen));
  }
  ::freeaddrinfo(res);
  return r;
}

std::variant<int, StartupError> bind_tcp(const Resolved& r) {
  if (r.addrs.empty()) return StartupError::text("could not resolve to any address");
  StartupError last = StartupError::text("could not resolve to any address");
  for (auto& [ss, len] : r.addrs) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = errno_error(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last = errno_error(errno);
      ::close(fd);
      continue;
    }
    return fd;
  }
  return last;
}

// --------------------------------------------------------------- connection

struct QueueItem {
  enum class Kind { Line, TooLong, End } kind = Kind::Line;
  std::string text;
};

// One coroutine of a connection waiting for the other: the command task for
// a line, the reader for room in the queue or for the command task's end.
// Both run on the connection's loop, so waking resumes the waiter at once
// (a dispatch on that loop), with no round through the loop's queue and no
// timer to arm: a line queued by the reader runs, and its reply is written,
// before the reader asks the socket for more.
class ConnectionWaiter {
 public:
  explicit ConnectionWaiter(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  // Suspends until wake(); one waiter at a time.
  asio::awaitable<void> wait() {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) { held_ = std::make_unique<Held<decltype(handler)>>(std::move(handler)); },
        asio::use_awaitable);
  }
  void wake() {
    if (!held_) return;
    std::unique_ptr<Resumable> h = std::move(held_);
    const auto* loop = ex_.target<asio::io_context::executor_type>();
    if (loop && loop->running_in_this_thread())
      h->resume();
    else
      asio::dispatch(ex_, [h = std::move(h)]() mutable { h->resume(); });
  }
  // Drops a waiter that can no longer be woken (its connection is being
  // torn down with its loop), so that the waiter's frame is freed.
  void forget() { auto h = std::move(held_); }

 private:
  struct Resumable {
    virtual ~Resumable() = default;
    virtual void resume() = 0;
  };
  template <class Handler>
  struct Held final : Resumable {
    explicit Held(Handler h) : handler(std::move(h)) {}
    void resume() override { std::move(handler)(); }
    Handler handler;
  };
  asio::any_io_executor ex_;
  std::unique_ptr<Resumable> held_;
};

// The bounded line queue between a connection's reader and its command task.
// Both run on the connection's loop, so plain state suffices.
class LineQueue {
 public:
  LineQueue(asio::any_io_executor ex, std::size_t capacity)
      : capacity_(capacity), not_empty_(ex), not_full_(ex), finished_(ex) {}
  // Queues at once when there is room: false when the queue is full or
  // closed (then send() waits for room or reports the close).
  bool try_send(QueueItem& item) {
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
    not_empty_.wake();
    return true;
  }
  // Takes the first line when there is one; the receiving side waits with
  // wait_for_item() while there is none.
  std::optional<QueueItem> try_receive() {
    if (items_.empty()) return std::nullopt;
    std::optional<QueueItem> item(std::move(items_.front()));
    items_.pop_front();
    not_full_.wake();
    return item;
  }
  // False when the receiving side is gone.
  asio::awaitable<bool> send(QueueItem item) {
    while (items_.size() >= capacity_ && !closed_) co_await not_full_.wait();
    if (closed_) co_return false;
    items_.push_back(std::move(item));
    not_empty_.wake();
    co_return true;
  }
  // Until a line (or the end marker) is queued.
  asio::awaitable<void> wait_for_item() { return not_empty_.wait(); }
  // The connection is dropped: lines not yet run are forgotten and the
  // command task ends after the one it is running.
  void drop_pending() {
    items_.clear();
    QueueItem end;
    end.kind = QueueItem::Kind::End;
    items_.push_back(std::move(end));
    closed_ = true;
    not_empty_.wake();
    not_full_.wake();
  }
  // The writing side failed: lines not yet run are dropped unanswered, the
  // reader fails at its next line, and a command task waiting for a line
  // wakes to the end marker.
  void writer_failed() { drop_pending(); }
  // The receiving side leaves: senders fail from now on.
  void close() {
    closed_ = true;
    items_.clear();
    not_full_.wake();
  }
  bool closed() const { return closed_; }
  bool empty() const { return items_.empty(); }
  // Whether the reader holds bytes read after the line it queued last.
  bool more_input() const { return more_input_; }
  void set_more_input(bool more) { more_input_ = more; }
  void mark_finished() {
    task_done_ = true;
    finished_.wake();
  }
  asio::awaitable<void> wait_finished() {
    while (!task_done_) co_await finished_.wait();
  }
  // A task of the connection is destroyed without having ended (its loop
  // is being torn down): the other task's waiter, which holds the queue,
  // is freed with it.
  void forget_waiters() {
    not_empty_.forget();
    not_full_.forget();
    finished_.forget();
  }

 private:
  std::size_t capacity_;
  std::deque<QueueItem> items_;
  bool closed_ = false;
  bool task_done_ = false;
  bool more_input_ = false;
  ConnectionWaiter not_empty_, not_full_, finished_;
};

// Frees the queue's waiters when a connection's task is destroyed before it
// ends; a task that ends normally leaves no waiter behind.
struct QueueWaitersRelease {
  std::shared_ptr<LineQueue> queue;
  ~QueueWaitersRelease() { queue->forget_waiters(); }
};

// The writing side of a connection. A reply whose turn comes while no
// write is in flight is written at once (the socket takes what it can
// straight away); replies that become ready while a write is in flight wait
// in one buffer and go out together in the next write, started as soon as
// that write completes. A reply with no further request behind it (no line
// queued, no bytes read and not yet queued: one request in flight) goes to
// the socket with one non-blocking send, and only what the socket does not
// take is left to an asynchronous write. The connection's tasks share one
// loop, so plain state suffices.
template <class Socket>
class ReplyWriter : public std::enable_shared_from_this<ReplyWriter<Socket>> {
 public:
  ReplyWriter(std::shared_ptr<Socket> sock, std::shared_ptr<LineQueue> queue, SharedCell<bool> err_on,
              SharedCell<std::optional<LogTarget>> err_path)
      : sock_(std::move(sock)),
        queue_(std::move(queue)),
        err_on_(std::move(err_on)),
        err_path_(std::move(err_path)),
        idle_(sock_->get_executor()) {
    idle_.expires_at(asio::steady_timer::time_point::max());
  }
  // Appends one reply line (the escaped text and its line feed).
  void send(std::string_view escaped) {
    if (failed_) return;
    pending_.append(escaped);
    pending_ += '\n';
    if (writing_) return;
    if (queue_->empty() && !queue_->more_input() && !write_now()) return;
    start();
  }
  bool failed() const { return failed_; }
  bool writing() const { return writing_; }
  // Until every reply handed over is written, or a write has failed.
  asio::awaitable<void> drain() {
    while (writing_) co_await idle_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  // Until the replies waiting behind the write in flight are fewer than
  // kHeldBytes: a peer that reads nothing holds the command task back, and
  // so its queue and its reader, as a blocking write would.
  asio::awaitable<void> room() {
    while (backed_up())
      co_await idle_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  static constexpr std::size_t kHeldBytes = 64 * 1024;
  bool backed_up() const { return writing_ && pending_.size() >= kHeldBytes; }

 private:
  void start() {
    writing_ = true;
    in_flight_.swap(pending_);
    pending_.clear();
    asio::async_write(*sock_, asio::buffer(in_flight_),
                      [self = this->shared_from_this()](const asio::error_code& ec, std::size_t) { self->done(ec); });
  }
  // Sends what is pending without waiting; true when some is left for an
  // asynchronous write. A failed send fails the writer as a failed write does.
  bool write_now() {
    std::size_t sent = 0;
    while (sent < pending_.size()) {
      const ssize_t n =
          ::send(sock_->native_handle(), pending_.data() + sent, pending_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      fail(asio::error_code(errno, asio::system_category()));
      return false;
    }
    pending_.erase(0, sent);
    return !pending_.empty();
  }
  void fail(const asio::error_code& ec) {
    failed_ = true;
    pending_.clear();
    append_log_line(*err_on_, *err_path_, "socket writer error: " + ec.message());
    append_log_line(*err_on_, *err_path_, "socket writer: channel closed, writer exiting");
    queue_->writer_failed();
  }
  void done(const asio::error_code& ec) {
    in_flight_.clear();
    if (ec) {
      fail(ec);
    } else if (!pending_.empty()) {
      start();
      idle_.cancel();  // there is room again
      return;
    }
    writing_ = false;
    idle_.cancel();
  }

  std::shared_ptr<Socket> sock_;
  std::shared_ptr<LineQueue> queue_;
  SharedCell<bool> err_on_;
  SharedCell<std::optional<LogTarget>> err_path_;
  asio::steady_timer idle_;
  std::string pending_;    // replies waiting for the next write
  std::string in_flight_;  // the write in progress
  bool writing_ = false;
  bool failed_ = false;
};

template <class Socket>
asio::awaitable<void> connection_command_task(EngineHandle engine, std::shared_ptr<Socket> sock,
                                              std::shared_ptr<LineQueue> queue) {
  const auto err_on = engine->log.error_enabled;
  const auto err_path = engine->log.error_path;
  auto writer = std::make_shared<ReplyWriter<Socket>>(sock, queue, err_on, err_path);
  const QueueWaitersRelease release{queue};
  const RequestContext socket_request{};
  // Lines run since the task last let the loop deliver the writer's
  // completions. While a write is in flight at most kLinesPerWrite lines run
  // before the task yields, so their replies go out together in the next
  // write and none waits behind more than that many later commands.
  constexpr int kLinesPerWrite = 32;
  int lines_run = 0;
  for (;;) {
    if (queue->empty()) {
      lines_run = 0;  // the task waits for a line: the loop runs meanwhile
    } else if (writer->writing() && lines_run >= kLinesPerWrite) {
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      lines_run = 0;
    }
    std::optional<QueueItem> ready = queue->try_receive();
    while (!ready) {
      co_await queue->wait_for_item();
      ready = queue->try_receive();
    }
    QueueItem& item = *ready;
    ++lines_run;
    // After a failed write no further line runs.
    if (writer->failed()) break;
    if (item.kind == QueueItem::Kind::End) {
      co_await writer->drain();
      if (!writer->failed()) append_log_line(*err_on, *err_path, "socket writer: channel closed, writer exiting");
      break;
    }
    const bool too_long = item.kind == QueueItem::Kind::TooLong;
    if (!too_long && debug_log_enabled(engine->log)) debug_log(engine->log, "client -> engine: " + item.text);
    // Built in place and destroyed only after its reply has gone to the
    // socket: the peer waits for the reply, not for the record's teardown.
    Result<Command> cmd = too_long ? Result<Command>(Err{}) : command_from_request_text(item.text);
    std::string reply;
    if (too_long)
      reply = "Error: request line too long";
    else if (!cmd)
      reply = "Error: invalid JSON - " + cmd.error();
    else if (auto now = handle_command_now(cmd.value(), std::nullopt, engine, socket_request))
      reply = std::move(*now);  // a row that answers at once: no coroutine frames
    else
      reply = co_await handle_command(cmd.value(), std::nullopt, engine, socket_request);
    if (writer->failed()) break;  // the reply is lost, as the peer is
    escape_reply_in_place(reply);
    if (reply_goes_to_error_log(reply)) append_log_line(*err_on, *err_path, reply);
    if (debug_log_enabled(engine->log)) debug_log(engine->log, "engine -> client: " + reply);
    writer->send(reply);
    if (writer->backed_up()) {
      co_await writer->room();
    } else if (lines_run == 1 && writer->writing()) {
      // The first reply after a wait for lines: its write completes before
      // the next line runs, so a peer that has gone is noticed at once.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
  }
  queue->close();
  queue->mark_finished();
}

QueueItem too_long_item() {
  QueueItem item;
  item.kind = QueueItem::Kind::TooLong;
  return item;
}

// Queues one item, waiting for room; false when the command task is gone.
asio::awaitable<bool> queue_line(LineQueue& queue, QueueItem item, SharedCell<bool> err_on,
                                 SharedCell<std::optional<LogTarget>> err_path, bool& queue_open) {
  bool sent = co_await queue.send(std::move(item));
  if (!sent) {
    append_log_line(*err_on, *err_path, "socket reader: writer channel closed, stopping reader");
    queue_open = false;
    co_return false;
  }
  co_return true;
}

// What the reader does with one raw line.
enum class LineStep { Skip, Queue, Stop };

// Checks and trims one raw line into `item`; Stop when reading must end.
// On TCP, where a web page can make a browser send to the engine, a line
// of HTTP ends the connection before anything on it runs.
LineStep prepare_line(LineQueue& queue, std::string_view line, QueueItem& item, const SharedCell<bool>& err_on,
                      const SharedCell<std::optional<LogTarget>>& err_path, bool& queue_open, bool tcp) {
  if (!is_valid_utf8(line)) {
    append_log_line(*err_on, *err_path, "socket reader error: stream did not contain valid UTF-8");
    return LineStep::Stop;
  }
  std::string_view t = trim_unicode_ws(line);
  if (t.empty()) return LineStep::Skip;
  if (tcp && looks_like_http(t)) {
    append_log_line(*err_on, *err_path,
                    "socket reader: HTTP request on the TCP listener (a web page reaching the engine?); "
                    "connection closed, nothing on it run");
    queue.drop_pending();
    queue_open = false;
    return LineStep::Stop;
  }
  item.kind = QueueItem::Kind::Line;
  item.text.assign(t.data(), t.size());
  return LineStep::Queue;
}

template <class Socket>
asio::awaitable<void> handle_connection(std::shared_ptr<Socket> sock, EngineHandle engine, bool tcp) {
  auto ex = co_await asio::this_coro::executor;
  auto queue = std::make_shared<LineQueue>(ex, kLineQueueCapacity);
  const QueueWaitersRelease release{queue};
  const auto err_on = engine->log.error_enabled;
  const auto err_path = engine->log.error_path;
  asio::co_spawn(ex, connection_command_task<Socket>(engine, sock, queue), asio::detached);

  std::vector<char> buf(8192);
  std::string pending;
  bool discarding = false;  // inside an over-long line, up to its line feed
  bool queue_open = true;

  bool reading = true;
  while (reading) {
    auto res4 = co_await sock->async_read_some(asio::buffer(buf), asio::experimental::as_tuple(asio::use_awaitable));
    auto ec = std::get<0>(res4);
    auto n = std::get<1>(res4);
    const bool at_end = ec == asio::error::eof || (!ec && n == 0);
    if (ec && !at_end) {
      append_log_line(*err_on, *err_path, "socket reader error: " + ec.message());
      break;
    }
    std::string_view chunk(buf.data(), n);
    // Each complete line of the chunk (at the end of the stream also a last
    // line without a line feed) is checked and queued. A line that finds
    // room runs at once, and its reply is written before the next read.
    while (!chunk.empty() || at_end) {
      auto lf = chunk.find('\n');
      if (lf == std::string_view::npos && !at_end) {
        if (!discarding) {
          pending.append(chunk);
          if (pending.size() > kMaxRequestLine) {
            discarding = true;
            pending.clear();
            pending.shrink_to_fit();
          }
        }
        break;
      }
      std::string_view part;
      if (lf == std::string_view::npos) {
        // The end of the stream: what is left is the last line.
        part = chunk;
        chunk = {};
        if (!discarding && pending.empty() && part.empty()) break;
      } else {
        part = chunk.substr(0, lf + 1);
        chunk.remove_prefix(lf + 1);
      }
      QueueItem item;
      LineStep step = LineStep::Queue;
      if (discarding) {
        discarding = false;
        item = too_long_item();
      } else {
        std::string_view line = part;
        if (!pending.empty()) {
          pending.append(part);
          line = pending;
        }
        if (line.size() > kMaxRequestLine + 1)
          item = too_long_item();
        else
          step = prepare_line(*queue, line, item, err_on, err_path, queue_open, tcp);
        pending.clear();
      }
      bool ok = step != LineStep::Stop;
      queue->set_more_input(!chunk.empty());
      if (step == LineStep::Queue && !queue->try_send(item))
        ok = co_await queue_line(*queue, std::move(item), err_on, err_path, queue_open);
      if (!ok) {
        reading = false;
        break;
      }
      if (at_end && chunk.empty()) break;
    }
    if (at_end && reading) {
      append_log_line(*err_on, *err_path, "socket reader: EOF, closing connection");
      break;
    }
  }
  if (queue->closed()) {
    // Dropped: the peer learns it at once, whatever is still running.
    asio::error_code ignored;
    sock->shutdown(asio::socket_base::shutdown_both, ignored);
  }
  if (queue_open) {
    // The end marker goes behind every queued line, so all are answered.
    QueueItem end;
    end.kind = QueueItem::Kind::End;
    co_await queue->send(std::move(end));
  }
  co_await queue->wait_finished();
  append_log_line(*err_on, *err_path, "socket handler: reader loop ended");
}

bool transient_accept_error(const asio::error_code& ec) {
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EPROTO || v == EPERM ||
         v == EINTR || v == ETIMEDOUT || v == EHOSTUNREACH || v == ENETUNREACH || v == ECONNRESET;
}

template <class Acceptor, class Socket>
asio::awaitable<StartupError> accept_loop(Acceptor& acceptor, EngineHandle engine, bool tcp) {
  auto ex = co_await asio::this_coro::executor;
  // Each loop sets up its descriptor watcher on its first socket: do that
  // now, while descriptors are plentiful, not when a client arrives.
  if (engine->services.runtime) {
    for (std::size_t i = 0; i < engine->services.runtime->size(); ++i) {
      try {
        Socket warm(engine->services.runtime->executor(i));
      } catch (const std::system_error& e) {
        co_return StartupError::system(e.code().value());
      }
    }
  }
  for (;;) {
    // Each connection lives on one loop of the runtime.
    auto conn_ex = engine->services.runtime ? engine->services.runtime->next_executor() : ex;
    std::shared_ptr<Socket> sock;
    asio::error_code ec;
    try {
      sock = std::make_shared<Socket>(conn_ex);
    } catch (const std::system_error& e) {
      // Out of descriptors or memory while setting the socket up: the same
      // as a failed accept.
      ec = asio::error_code(e.code().value(), asio::system_category());
    }
    if (!ec) {
      auto res5 = co_await acceptor.async_accept(*sock, asio::experimental::as_tuple(asio::use_awaitable));
      ec = std::get<0>(res5);
    }
    if (ec) {
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (transient_accept_error(ec)) {
        error_log(engine->log, "accept error: " + ec.message() + "; retrying in 100 ms");
        asio::steady_timer t(ex, std::chrono::milliseconds(100));
        co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::error_code ignored;
      acceptor.close(ignored);
      co_return StartupError::system(ec.value());
    }
    if (tcp) {
      int one = 1;
      ::setsockopt(sock->native_handle(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    asio::co_spawn(conn_ex, handle_connection<Socket>(sock, engine, tcp), asio::detached);
  }
}

}  // namespace

asio::awaitable<StartupError> async_main(ServerSettings settings, Runtime* runtime,
                                         std::shared_ptr<BlockingPool> pool) {
  auto ex = co_await asio::this_coro::executor;
  ListenEndpoint ep = choose_listen_endpoint(settings.config);
  std::string mode_warning;
  mode_t mode = choose_socket_mode(settings.config, &mode_warning);
  if (!mode_warning.empty()) std::cerr << mode_warning << std::endl;
  set_log_file_mode(mode);
  set_hrtf_sphere_path(choose_hrtf_path(settings.config));

  // Opening the device can block: do it off the workers.
  // Named, not a temporary inside the co_await (see run_blocking).
  auto open_work = [&settings, &ex, &pool] {
    return build_engine(settings.load_threads, millis_to_duration(settings.load_timeout_ms), settings.cache_bytes, ex,
                        pool);
  };
  auto built = co_await run_blocking(*pool, std::move(open_work));
  if (!built) co_return StartupError::text(built.error());
  EngineHandle engine = std::move(built.value());
  engine->services.runtime = runtime;
  if (settings.memory_budget_bytes) engine->loading.memory_budget.set_limit(*settings.memory_budget_bytes);
  engine->tracks.track_places.set_limit(settings.max_tracks);
  engine->self_handle.set(std::weak_ptr<Engine>(engine));
  engine_actions();  // every feature's table, registered once
  asio::co_spawn(ex, memory_trim_task(kMemoryTrimInterval), asio::detached);

  std::cout << "velmoraware initialised" << std::endl;

  if (ep.kind == ListenEndpoint::Kind::Unix) {
    auto fd = bind_unix(ep.address, mode);
    if (auto* e = std::get_if<StartupError>(&fd)) co_return *e;
    asio::local::stream_protocol::acceptor acceptor(ex);
    asio::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), std::get<int>(fd), ec);
    if (ec) co_return StartupError::system(ec.value());
    co_return co_await accept_loop<decltype(acceptor), asio::local::stream_protocol::socket>(acceptor, engine, false);
  }
  if (!is_loopback_host(ep.address) && !ep.address.empty())
    std::cerr << "Warning: TCP listener on " << ep.address << " has no authentication" << std::endl;
  auto resolve_work = [&ep] { return resolve_tcp(ep.address); };
  auto resolved = co_await run_blocking(*pool, std::move(resolve_work));
  if (auto* e = std::get_if<StartupError>(&resolved)) co_return *e;
  auto fd = bind_tcp(std::get<Resolved>(resolved));
  if (auto* e = std::get_if<StartupError>(&fd)) co_return *e;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(std::get<int>(fd), reinterpret_cast<sockaddr*>(&ss), &len);
  asio::ip::tcp::acceptor acceptor(ex);
  asio::error_code ec;
  acceptor.assign(ss.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), std::get<int>(fd), ec);
  if (ec) co_return StartupError::system(ec.value());
  co_return co_await accept_loop<decltype(acceptor), asio::ip::tcp::socket>(acceptor, engine, true);
}

}  // namespace velmora
