/*
 * Turns one command line into an exit status. client_main prepares the process and calls
 * client_run, which gets its parsers through the hooks and its streams through ClientIo. The
 * endpoint and the time-out are settled before the command is looked at, and then control splits:
 * a session request goes to run_session, while a build step gives one request for exchange_once.
 * Local failures are written to the error stream and give 1; a reply that reports an error is
 * still printed and gives 0.
 */
#include "bin/velmora_cli/run.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <iostream>
#include <limits>

#include "base/float_text.hpp"
#include "bin/velmora_cli/fail_log.hpp"
#include "bin/velmora_cli/session_mode.hpp"
#include "bin/velmora_cli/value_parsers.hpp"

namespace velmora::cli {

ClientIo standard_io() { return ClientIo{0, &std::cout, &std::cerr}; }

// Only presence is tested, so an option given as an empty string still wins over the later
// choices.
EngineEndpoint resolve_endpoint(const RunOptions& options) {
  if (options.tcp_addr) return TcpEndpoint{*options.tcp_addr};
  if (options.socket) return UnixEndpoint{*options.socket};
  return UnixEndpoint{kDefaultSocketPath, true};
}

ClientResult<SocketTimeout> effective_timeout(float seconds) {
  // NaN fails this comparison, so it keeps its value and is caught by the next check.
  if (seconds <= 0.0f) seconds = 5.0f;
  if (!std::isfinite(seconds) || seconds >= 0x1p64f) {
    const std::string shown = fixed_decimal_text(seconds, 6);
    return ClientError::standard("InvalidInput", "timeout of " + shown +
                                                     " seconds has no duration (it must be a finite number "
                                                     "below 2^64)");
  }
  // The whole part is below 2^64 here, so the cast to 64 bits cannot overflow.
  const float whole = std::floor(seconds);
  SocketTimeout t;
  t.seconds = static_cast<std::uint64_t>(whole);
  t.nanos = 0;
  const float frac = seconds - whole;  // exact for floats
  if (frac > 0.0f) {
    int exp = 0;
    const float mant = std::frexp(frac, &exp);  // frac = mant * 2^exp, mant in [0.5, 1)
    // A float has 24 significant bits, so scaling the mantissa by 2^24 gives a whole number and
    // nothing is lost. From here on the arithmetic is in integers.
    const auto m = static_cast<std::uint64_t>(std::ldexp(mant, 24));
    const int k = 24 - exp;                     // frac = m / 2^k, k >= 25
    const std::uint64_t p = m * 1000000000ull;  // < 2^54
    std::uint64_t q = 0;
    // Shifting a 64-bit value by 64 or more is undefined. With such a k the fraction is far below
    // half a nanosecond, so q rightly stays 0.
    if (k < 64) {
      q = p >> k;
      const std::uint64_t r = p & ((std::uint64_t{1} << k) - 1);
      const std::uint64_t half = std::uint64_t{1} << (k - 1);
      // For 2^-10 seconds the exact value is 976562.5 ns: q is 976562 and r equals half, and as q
      // is even it stays. An odd q would go up.
      if (r > half || (r == half && (q & 1))) ++q;
    }
    if (q >= 1000000000ull) {
      ++t.seconds;
      q -= 1000000000ull;
    }
    t.nanos = static_cast<std::uint32_t>(q);
  }
  return t;
}

bool reply_is_error(std::string_view reply) {
  std::string_view rest = trim_white_start(reply);
  static constexpr std::string_view kPrefix = "error:";
  if (rest.size() < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = rest[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return false;
  }
  return true;
}

int client_run(int argc, char** argv, const ClientHooks& hooks, const ClientIo& io) {
  std::ostream& out = *io.out;
  std::ostream& err = *io.err;

  auto parsed = hooks.parse_cli(argc, argv);
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::ostream& to = exit->to_stdout ? out : err;
    to << exit->text;
    to.flush();
    return exit->status;
  }
  ParsedCli& cli = std::get<ParsedCli>(parsed);

  // Both values are worked out before the command is examined, so a refused time-out ends the run
  // even for a command that would send nothing.
  const EngineEndpoint endpoint = resolve_endpoint(cli.options);
  auto timeout = effective_timeout(cli.options.timeout);
  if (!timeout) {
    err << "Error: " << timeout.error().diagnostic() << '\n' << std::flush;
    return 1;
  }

  if (auto* session = std::get_if<SessionRequest>(&cli.command)) {
    SessionSettings settings{session->file, endpoint, timeout.value(), cli.options.quiet};
    auto done = run_session(settings, hooks.parse_session_line, io);
    if (!done) {
      err << "Error: " << done.error().diagnostic() << '\n' << std::flush;
      return 1;
    }
    return 0;
  }

  const StepOutcome built = std::get<BuildStep>(cli.command)();
  switch (built.kind) {
    case StepOutcome::Kind::Nothing: out.flush(); return 0;
    case StepOutcome::Kind::Error: err << "Error: " << built.error << '\n' << std::flush; return 1;
    case StepOutcome::Kind::Send: break;
  }

  auto reply = exchange_once(endpoint, timeout.value(), built.request);
  if (!reply) {
    if (cli.options.fail_log)
      append_fail_log(*cli.options.fail_log, built.request, "send_error: " + reply.error().message_text());
    err << "Error: " << reply.error().diagnostic() << '\n' << std::flush;
    return 1;
  }
  // Logging does not depend on quiet, which only hides the printed reply.
  if (cli.options.fail_log && reply_is_error(reply.value()))
    append_fail_log(*cli.options.fail_log, built.request, reply.value());
  if (!cli.options.quiet) out << reply.value() << '\n' << std::flush;
  return 0;
}

namespace {

// A closed standard descriptor would be reused by the first file or socket
// the run opens; point it at /dev/null instead.
void ensure_standard_descriptors() {
  // Going upward matters: open returns the lowest free number, so with the lower ones filled it
  // normally returns fd itself, which must then stay open.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) {
        ::dup2(null_fd, fd);
        ::close(null_fd);
      }
    }
  }
}

}  // namespace

int client_main(int argc, char** argv, const ClientHooks& hooks) {
  ensure_standard_descriptors();
  // Writing to a closed socket or pipe now fails with EPIPE instead of killing the process, so the
  // run can report it.
  std::signal(SIGPIPE, SIG_IGN);
  return client_run(argc, argv, hooks, standard_io());
}

}  // namespace velmora::cli
