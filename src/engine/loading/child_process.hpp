#pragma once
// External programs: started with an argument vector (never a shell) in a
// process group of their own, standard input empty (/dev/null), standard
// output and error on pipes, every other inherited descriptor closed.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace velmora {

// "exit status: N", or "signal: N (SIGNAME)" plus " (core dumped)".
std::string process_status_text(int wait_status);

// Whether starting `program` would find it: a name holding '/' is checked
// as given, any other is looked for in each directory of PATH (the system's
// default path when PATH is unset; an empty entry is the working directory)
// as a regular file the process may execute.
bool program_on_search_path(const std::string& program);

class ChildProcess {
 public:
  // The program is looked up on the search path when it holds no '/'.
  // The error is the system's text of the start failure; its number goes to
  // *start_errno when given (ENOENT: no such program).
  static Result<ChildProcess> spawn(const std::vector<std::string>& argv, int* start_errno = nullptr);
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ~ChildProcess();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Without blocking: the wait status once ended; an error when asking fails.
  Result<std::optional<int>> try_wait();
  // Blocks until the child ends and reaps it; the wait status (0 once
  // already reaped).
  int wait();
  // SIGKILL to the child's whole process group, then reap it.
  void kill_and_reap();
  void close_pipes();
  // Hands the read end of the standard error pipe to the caller, who closes
  // it; -1 once taken.
  int take_stderr_fd();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

struct ChildRun {
  enum class End { Exited, TimedOut, Cancelled, NotStarted } end = End::Exited;
  std::string start_error;  // NotStarted: the system's text
  int start_errno = 0;      // NotStarted: the system's error number
  int wait_status = 0;
  std::string out;  // whole standard output
  std::string err;  // whole standard error
};

// Starts argv and waits until it ends, polling every poll_every, draining
// both pipes all along. At the deadline (or when cancel is raised) the child
// is killed and reaped. The error is a failure to ask whether the child
// ended; a start failure is End::NotStarted.
Result<ChildRun> run_child_collect(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                                   const std::atomic<bool>* cancel = nullptr,
                                   std::chrono::milliseconds poll_every = std::chrono::milliseconds(50));

}  // namespace velmora
