// A storm of malformed requests over 8 connections at once: every line that
// carries text gets exactly one reply, in order, on its own connection; a
// tone started before is still heard at its level afterwards; the engine's
// resident memory ends within 10 % of where it stood.
#include "support/storm.hpp"

#include "play_e2e_support.hpp"
#include "support/proc_stats.hpp"

namespace velmora::test {
namespace {

class StormE2E : public PlayE2E {
 protected:
  // The tone's level and frequency over one second of the monitor.
  std::pair<double, double> tone_level() {
    auto x = record([] {}, 1000ms);
    if (x.size() < 24000) return {0.0, 0.0};
    const auto mid = slice(x, 0.1, 0.9);
    return {peak(mid), dominant_frequency(mid, 48000, 100, 2000)};
  }
  std::uint64_t rss_kib() {
    auto s = proc_stats(engine->pid());
    return s ? s->rss_kib : 0;
  }
};

TEST_F(StormE2E, EveryLineIsAnsweredInOrderAndTheToneAndMemoryHold) {
  const auto file = tone("storm.wav", 523.0, 1.0, 0.5);
  ASSERT_EQ(req("{\"action\":\"loop\",\"name\":\"storm_tone\",\"file\":" + q(file) + ",\"volume\":0.5}"),
            "OK: loop 'storm_tone' started");
  const auto [level_before, freq_before] = tone_level();
  ASSERT_NEAR(level_before, 0.25, 0.02);
  ASSERT_NEAR(freq_before, 523.0, 3.0);

  // A short storm first, so the baseline is the engine at work (its worker
  // threads' allocator arenas exist) rather than the engine just started.
  StormOptions warm;
  warm.lines = 800;
  warm.long_lines_per_connection = 0;
  warm.utf8_rounds_per_connection = 0;
  warm.seed = 99;
  ASSERT_TRUE(run_storm(*engine, warm).problems.empty());
  const std::uint64_t rss_before = rss_kib();
  ASSERT_GT(rss_before, 0u);

  StormOptions storm;  // 10,000 lines, 8 connections
  const StormResult r = run_storm(*engine, storm);
  for (const auto& p : r.problems) ADD_FAILURE() << p;
  EXPECT_EQ(r.replies, r.expected_replies);
  EXPECT_GE(r.lines_sent, 9990u);
  // Each connection's two round ends reconnect it.
  EXPECT_EQ(r.connections_opened, 8u * 3u);

  // Every connection is gone; give the engine a moment to free their state.
  std::this_thread::sleep_for(300ms);
  const std::uint64_t rss_after = rss_kib();
  std::cout << "storm: " << r.lines_sent << " lines in " << r.seconds << " s; resident memory " << rss_before << " -> "
            << rss_after << " KiB\n";
  if (kMemoryFiguresHold) {
    EXPECT_LE(static_cast<double>(rss_after), 1.10 * static_cast<double>(rss_before))
        << "resident memory " << rss_before << " KiB before, " << rss_after << " KiB after";
  }

  const auto [level_after, freq_after] = tone_level();
  EXPECT_NEAR(level_after, level_before, 0.02);
  EXPECT_NEAR(freq_after, 523.0, 3.0);
  EXPECT_EQ(req("{\"action\":\"stop\",\"name\":\"storm_tone\"}"), "OK: stopped 1 track(s)");
}

}  // namespace
}  // namespace velmora::test
