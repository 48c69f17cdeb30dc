/*
 * Starts external programs and gathers their output under a deadline. A child gets its own process
 * group, so that its helpers can be killed along with it, and reaped_ keeps later calls from
 * signalling or waiting for a process id the system may have given away. run_child_collect ties
 * the parts together: it takes turns asking whether the child ended and emptying the pipes, since
 * a child blocked on a full pipe would never end, and then reads what is left.
 */
#include "engine/loading/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "engine/loading/decode.hpp"

extern char** environ;

namespace velmora {

std::string process_status_text(int st) {
  if (WIFEXITED(st)) return "exit status: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    int sig = WTERMSIG(st);
    std::string s = "signal: " + std::to_string(sig);
    // The abbreviation comes without its prefix, such as KILL for signal 9, and is null for a
    // number the library does not know; then the number stands alone.
    if (const char* abbrev = ::sigabbrev_np(sig)) s += " (SIG" + std::string(abbrev) + ")";
    if (WCOREDUMP(st)) s += " (core dumped)";
    return s;
  }
  return "unknown status " + std::to_string(st);
}

namespace {
// The regular-file test matters because a directory can pass the X_OK check too.
bool executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
}  // namespace

bool program_on_search_path(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return executable_file(program);
  std::string path;
  if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    // The first call only asks for the size, which includes the closing NUL; after the second, the
    // string is cut at that NUL so it does not end up in the last directory's name.
    const std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
    path.assign(n, '\0');
    if (n > 0) ::confstr(_CS_PATH, path.data(), n);
    path = path.c_str();
  }
  std::size_t from = 0;
  for (;;) {
    const std::size_t colon = path.find(':', from);
    // A PATH of "/bin::/opt" yields "/bin", an empty entry and "/opt"; the last one is taken up to
    // the end of the string.
    std::string dir = path.substr(from, colon == std::string::npos ? std::string::npos : colon - from);
    // g++ 12 at -O3 reports this one-character assignment as an overlapping copy (a false alarm).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    if (dir.empty()) dir = ".";
#pragma GCC diagnostic pop
    if (executable_file(dir + "/" + program)) return true;
    if (colon == std::string::npos) return false;
    from = colon + 1;
  }
}

Result<ChildProcess> ChildProcess::spawn(const std::vector<std::string>& argv, int* start_errno) {
  auto fail = [start_errno](int e) {
    if (start_errno) *start_errno = e;
    return err(os_error_text(e));
  };
  if (argv.empty()) return fail(EINVAL);
  // A C string ends at its first NUL, so such an argument would reach the program cut short.
  for (auto& a : argv)
    if (a.find('\0') != std::string::npos) return fail(EINVAL);
  int outp[2], errp[2];
  // Close-on-exec keeps these ends out of programs that other threads start meanwhile; a leaked
  // write end would hold back end of input. The dup2 copies on 1 and 2 do not carry the flag.
  if (::pipe2(outp, O_CLOEXEC) != 0) return fail(errno);
  if (::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(outp[0]);
    ::close(outp[1]);
    return fail(e);
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
  // Must follow the two dup2 actions, which run in order and still need the pipe ends this closes.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Blocked and ignored signals survive an exec, so the child is given an empty mask and default
  // handling. Process group 0 makes it the leader of a new group whose id is its own pid.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, av[0], &fa, &attr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outp[1]);
  ::close(errp[1]);
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ::close(outp[0]);
    ::close(errp[0]);
    return fail(rc);
  }
  ChildProcess c;
  c.pid_ = pid;
  c.out_ = outp[0];
  c.err_ = errp[0];
  return c;
}

// The source is left marked as reaped and without descriptors, so its destructor neither kills the
// child nor closes the pipes now owned here.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(o.pid_), out_(o.out_), err_(o.err_), reaped_(o.reaped_) {
  o.pid_ = -1;
  o.out_ = o.err_ = -1;
  o.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !reaped_) kill_and_reap();
  close_pipes();
}

// An empty value means either still running or already reaped by an earlier call; the status is
// handed out only once.
Result<std::optional<int>> ChildProcess::try_wait() {
  if (reaped_) return std::optional<int>();
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return err(os_error_text(errno));
  if (r == 0) return std::optional<int>();
  reaped_ = true;
  return std::optional<int>(st);
}

// Does not read the pipes: a child that writes more than a pipe holds ends only if the caller
// drains it meanwhile.
int ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return 0;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return st;
}

int ChildProcess::take_stderr_fd() {
  const int fd = err_;
  err_ = -1;
  return fd;
}

void ChildProcess::kill_and_reap() {
  // The guard is vital: with pid_ at -1, kill would address every process this one may signal.
  if (pid_ <= 0 || reaped_) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

void ChildProcess::close_pipes() {
  if (out_ >= 0) ::close(out_);
  if (err_ >= 0) ::close(err_);
  out_ = err_ = -1;
}

namespace {

// Reads what is available; false at end of input or on an error.
bool drain_once(int fd, std::string& into) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      // A short read means the pipe is most likely empty, which saves a further call. With 10000
      // bytes waiting, the first read takes 8192 and the second 1808, and the loop ends.
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return true;
    return false;
  }
}

void poll_pipes(int& out, int& err, std::string& o, std::string& e, int timeout_ms) {
  pollfd fds[2];
  int n = 0;
  if (out >= 0) fds[n++] = {out, POLLIN, 0};
  if (err >= 0) fds[n++] = {err, POLLIN, 0};
  // The child may close its output and run on; sleeping here keeps the caller's loop from
  // spinning.
  if (n == 0) {
    ::poll(nullptr, 0, timeout_ms);
    return;
  }
  int r = ::poll(fds, n, timeout_ms);
  if (r <= 0) return;
  for (int i = 0; i < n; ++i) {
    // A hang-up can arrive without POLLIN, and reading is what then reveals the end of input.
    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    // Matched by descriptor, not by position, because standard error moves to slot 0 once standard
    // output is closed.
    int& fd = fds[i].fd == out ? out : err;
    std::string& into = fds[i].fd == out ? o : e;
    if (!drain_once(fd, into)) {
      ::close(fd);
      fd = -1;
    }
  }
}

}  // namespace

Result<ChildRun> run_child_collect(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                                   const std::atomic<bool>* cancel, std::chrono::milliseconds poll_every) {
  int start_errno = 0;
  auto started = ChildProcess::spawn(argv, &start_errno);
  if (!started) {
    ChildRun failed;
    failed.end = ChildRun::End::NotStarted;
    failed.start_error = started.error();
    failed.start_errno = start_errno;
    return failed;
  }
  ChildProcess child = std::move(started.value());
  // These copies belong to this function, so each can be closed on its own when its stream ends,
  // while the object gives up its pair at once.
  int out = ::dup(child.stdout_fd()), errfd = ::dup(child.stderr_fd());
  child.close_pipes();
  for (int fd : {out, errfd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  ChildRun run;
  auto close_all = [&] {
    if (out >= 0) ::close(out);
    if (errfd >= 0) ::close(errfd);
    out = errfd = -1;
  };
  for (;;) {
    // Asked before the deadline is looked at, so a child that has already ended counts as exited
    // even when time is up.
    auto st = child.try_wait();
    if (!st) {
      child.kill_and_reap();
      close_all();
      return err(st.error());
    }
    if (*st) {
      run.wait_status = **st;
      break;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool cancelled = cancel && cancel->load();
    if (now >= deadline || cancelled) {
      child.kill_and_reap();
      close_all();
      run.end = cancelled ? ChildRun::End::Cancelled : ChildRun::End::TimedOut;
      return run;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    // The cast rounds down, so with 0.4 ms left the timeout would be 0 and the loop would spin;
    // adding 1 prevents that. With 120 ms left and a 50 ms step it waits up to 51 ms.
    poll_pipes(out, errfd, run.out, run.err, static_cast<int>(std::min(left, poll_every).count()) + 1);
  }
  // The child has ended: take what is left in the pipes. A descendant may
  // still hold them open, so this too stops at the deadline.
  while (out >= 0 || errfd >= 0) {
    const auto now = std::chrono::steady_clock::now();
    // Stopping here leaves the outcome as Exited with the child's own status; only the collected
    // output may be incomplete.
    if (now >= deadline || (cancel && cancel->load())) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    poll_pipes(out, errfd, run.out, run.err, static_cast<int>(std::min(left, poll_every).count()) + 1);
  }
  // Pipes still open: descendants of the child hold them; end the group.
  if (out >= 0 || errfd >= 0) ::kill(-child.pid(), SIGKILL);
  close_all();
  return run;
}

}  // namespace velmora
