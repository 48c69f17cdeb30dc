// Start-up cost of the client's grammar, timed as whole processes: this
// program spawns itself as a child that parses a command line exactly as the
// client does (the whole table is built, parsed against and, for a
// subcommand, turned into its request) and exits. It prints per-run figures
// for `--help` and for a `play` line with 12 options, and the in-process
// parse time for comparison.
//
//   bench_startup_cli [runs] [path/to/velmora_cli]
// With a client binary, that binary is timed instead of this program's child.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bin/velmora_cli/client_api.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int run_child(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);  // args[0] stands in for the program name
  args[0] = "velmora-cli";
  auto outcome = velmora::cli::parse_cli_args(args, velmora::cli::process_env);
  if (auto* e = std::get_if<velmora::cli::ParseError>(&outcome)) {
    std::fputs(e->text.c_str(), e->to_stdout() ? stdout : stderr);
    return e->exit_code();
  }
  auto built = velmora::cli::build_payload(std::move(std::get<velmora::cli::Cli>(outcome).command));
  if (auto* s = std::get_if<velmora::cli::SendRequest>(&built))
    std::fputs(velmora::cli::request_line(s->payload).c_str(), stdout);
  return 0;
}

std::string g_binary;  // empty: this program as the child

double spawn_once(const std::vector<std::string>& words, const std::string& binary = g_binary) {
  std::vector<char*> argv;
  static std::string self = "/proc/self/exe", child = "--child";
  std::vector<std::string> copy = words;
  if (binary.empty()) {
    argv.push_back(self.data());
    argv.push_back(child.data());
    for (auto& w : copy) argv.push_back(w.data());
  } else {
    copy[0] = binary;
    for (auto& w : copy) argv.push_back(w.data());
  }
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const auto t1 = Clock::now();
  posix_spawn_file_actions_destroy(&fa);
  return std::chrono::duration<double, std::milli>(t1 - t0).count();
}

void report(const char* label, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  double sum = 0;
  for (double m : ms) sum += m;
  std::printf("%-34s runs %4zu  mean %.3f ms  median %.3f ms  p95 %.3f ms\n", label, ms.size(), sum / ms.size(),
              ms[ms.size() / 2], ms[ms.size() * 95 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--child") == 0) return run_child(argc - 1, argv + 1);
  const int runs = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  if (argc > 2) g_binary = argv[2];
  const std::vector<std::string> help = {"velmora-cli", "--help"};
  const std::vector<std::string> play = {"velmora-cli", "--socket",  "/nonexistent/velmora.sock",
                                         "play",        "door",      "door.wav",
                                         "0.8",         "0.5",       "-0.25",
                                         "2",           "10",        "0,1",
                                         "0.5",         "1",         "3",
                                         "yes",         "--replace", "--stream"};
  const std::vector<std::string> nothing = {"velmora-cli", "status"};
  {
    // The first parse also builds the grammar (once per process).
    const auto t0 = Clock::now();
    auto outcome = velmora::cli::parse_cli_args(play, velmora::cli::process_env);
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
    std::printf("in process: first parse, building the table: %.1f us (%s)\n", us,
                std::holds_alternative<velmora::cli::Cli>(outcome) ? "ok" : "refused");
  }
  std::vector<double> a, b, c;
  for (int i = 0; i < runs; ++i) {
    a.push_back(spawn_once(help));
    b.push_back(spawn_once(play));
    c.push_back(spawn_once(nothing));
  }
  std::vector<double> base;
  for (int i = 0; i < runs; ++i) base.push_back(spawn_once({"true"}, "/bin/true"));
  report("process: /bin/true (baseline)", base);
  report("process: --help", a);
  report("process: play with 12 options", b);
  report("process: status", c);

  if (!g_binary.empty()) return 0;
  // In process: parse (and build) only.
  for (const auto* words : {&help, &play}) {
    const auto t0 = Clock::now();
    const int n = 2000;
    for (int i = 0; i < n; ++i) {
      auto outcome = velmora::cli::parse_cli_args(*words, velmora::cli::process_env);
      if (auto* cli = std::get_if<velmora::cli::Cli>(&outcome)) (void)velmora::cli::build_payload(cli->command);
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / n;
    std::printf("in process: %-22s %.2f us per parse\n", words == &help ? "--help" : "play with 12 options", us);
  }
  return 0;
}
