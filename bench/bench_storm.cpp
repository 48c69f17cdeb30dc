// The malformed-input storm at full size: 100,000 lines over 8 connections
// (invalid UTF-8, 16 MiB lines, nesting past the limits, NaN and infinity as
// texts, wrong types for every field, huge numbers, unknown actions, mixed
// with valid commands). Prints lines per second, replies per line and the
// engine's resident memory before and after. Exit status 1 when a line went
// unanswered or got the wrong reply.
//
//   bench_storm [lines] [connections] [storms]
// With storms > 1 the storm runs again on the same engine and the memory is
// printed after each, which tells a high-water mark from a leak.
// Needs an audio output (run under scripts/pulse.sh on a machine without a
// sound card).
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "support/proc_stats.hpp"
#include "support/storm.hpp"

using namespace velmora::test;

int main(int argc, char** argv) {
  StormOptions o;
  o.lines = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  o.connections = argc > 2 ? std::atoi(argv[2]) : 8;
  const int storms = argc > 3 ? std::atoi(argv[3]) : 1;
  EngineProcess engine;
  if (engine.start() != StartOutcome::Ready) {
    std::fprintf(stderr, "engine did not start: %s\n", engine.describe().c_str());
    return 1;
  }
  StormOptions warm = o;
  warm.lines = 800;
  warm.long_lines_per_connection = 0;
  warm.utf8_rounds_per_connection = 0;
  warm.seed = 99;
  (void)run_storm(engine, warm);
  const auto before = proc_stats(engine.pid());
  const StormResult r = run_storm(engine, o);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto after = proc_stats(engine.pid());
  const double valid_lines = static_cast<double>(r.expected_replies);
  std::printf("storm: %zu lines over %d connections (%zu connections opened) in %.2f s\n", r.lines_sent, o.connections,
              r.connections_opened, r.seconds);
  std::printf("lines per second: %.0f\n", static_cast<double>(r.lines_sent) / r.seconds);
  std::printf("replies per line that carries a request: %.4f (%zu of %zu)\n",
              valid_lines > 0 ? static_cast<double>(r.replies) / valid_lines : 0.0, r.replies, r.expected_replies);
  if (before && after)
    std::printf("resident memory: %llu KiB before, %llu KiB after (%+.1f %%)\n",
                static_cast<unsigned long long>(before->rss_kib), static_cast<unsigned long long>(after->rss_kib),
                100.0 * (static_cast<double>(after->rss_kib) / static_cast<double>(before->rss_kib) - 1.0));
  for (const auto& p : r.problems) std::printf("problem: %s\n", p.c_str());
  bool ok = r.problems.empty() && r.replies == r.expected_replies;
  for (int i = 2; i <= storms; ++i) {
    o.seed = static_cast<std::uint64_t>(i);
    const StormResult again = run_storm(engine, o);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto now = proc_stats(engine.pid());
    std::printf("storm %d: %.0f lines per second, resident memory %llu KiB\n", i,
                static_cast<double>(again.lines_sent) / again.seconds,
                now ? static_cast<unsigned long long>(now->rss_kib) : 0ULL);
    ok = ok && again.problems.empty() && again.replies == again.expected_replies;
  }
  return ok ? 0 : 1;
}
