// Slow and hostile clients: one that writes 100,000 requests and never reads
// its replies, connections that send half a line and stall, and 512
// connections opened at once. The engine's memory stays bounded by its line
// queue and every other client keeps being answered.
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "support/proc_stats.hpp"
#include "support/velmora_test.hpp"

namespace velmora::test {
namespace {

class HostileClients : public ::testing::Test {
 protected:
  void SetUp() override {
    // 512 connections and the engine's own descriptors need more than some
    // shells give.
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < 4096) {
      rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
      ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    EngineOptions o = options();
    o.max_open_files = 4096;
    engine = std::make_unique<EngineProcess>(o);
    VELMORA_START_ENGINE(*engine);
  }
  virtual EngineOptions options() { return {}; }

  std::uint64_t rss_kib() {
    auto s = proc_stats(engine->pid());
    return s ? s->rss_kib : 0;
  }
  // Median time of `n` requests on one fresh connection, or nullopt when one
  // went unanswered within `deadline`.
  std::optional<double> median_latency_ms(int n, Millis deadline = 2s) {
    auto c = LineClient::connect(*engine);
    if (!c) return std::nullopt;
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
      const std::string name = "probe-" + std::to_string(i);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = c->request("{\"action\":\"stop\",\"name\":\"" + name + "\"}", deadline);
      if (!r || *r != "Error: '" + name + "' not found") return std::nullopt;
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }

  std::unique_ptr<EngineProcess> engine;
};

TEST_F(HostileClients, AWriterThatNeverReadsIsHeldBackByItsQueueAndOthersAreAnswered) {
  const auto before = median_latency_ms(50);
  ASSERT_TRUE(before);
  const std::uint64_t rss_before = rss_kib();

  auto hostile = LineClient::connect(*engine);
  ASSERT_TRUE(hostile);
  constexpr int kRequests = 100000;
  std::atomic<int> written{0};
  std::thread writer([&] {
    const std::string line = "{\"action\":\"list\"}\n";
    std::string block;
    for (int i = 0; i < 100; ++i) block += line;
    for (int i = 0; i < kRequests; i += 100) {
      if (!hostile->send(block)) return;
      written += 100;
    }
  });
  // Wait until the writer is held back: nothing more accepted for 1 s.
  int last = -1;
  for (int i = 0; i < 60 && written.load() != last; ++i) {
    last = written.load();
    std::this_thread::sleep_for(1s);
  }
  const int accepted = written.load();
  EXPECT_LT(accepted, kRequests) << "the engine read every request of a client that reads no reply";

  const std::uint64_t rss_held = rss_kib();
  const auto during = median_latency_ms(50);
  ::shutdown(hostile->fd(), SHUT_RDWR);  // unblocks the writer
  writer.join();

  ASSERT_TRUE(during) << "another client went unanswered while the writer was held back";
  EXPECT_LE(*during, 5.0 * *before + 10.0) << "median latency " << *before << " ms before, " << *during << " ms during";
  // The queue holds 1024 lines of 17 bytes; allow 4 MiB for everything else.
  if (kMemoryFiguresHold) {
    EXPECT_LE(rss_held, rss_before + 4096)
        << "resident memory " << rss_before << " KiB before, " << rss_held << " KiB while held back";
  }
  std::cout << "never-reading writer: " << accepted << " of " << kRequests << " requests accepted; resident memory "
            << rss_before << " -> " << rss_held << " KiB; median latency " << *before << " -> " << *during << " ms\n";
  // The engine goes on answering once the writer is gone.
  EXPECT_TRUE(median_latency_ms(5));
}

class HalfLineStalls : public HostileClients {
  // Two workers: any connection that held one would starve the rest.
  EngineOptions options() override {
    EngineOptions o;
    o.set_env["VELMORA_WORKER_THREADS"] = "2";
    return o;
  }
};

TEST_F(HalfLineStalls, HoldNoWorkerAndFinishTheirLineLater) {
  std::vector<LineClient> stalled;
  for (int i = 0; i < 32; ++i) {
    auto c = LineClient::connect(*engine);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->send("{\"action\":\"stop\",\"na"));
    stalled.push_back(std::move(*c));
  }
  std::this_thread::sleep_for(200ms);
  // Others are served while every one of them waits for the rest of its line.
  for (int round = 0; round < 5; ++round) EXPECT_TRUE(median_latency_ms(10, 2s)) << round;
  for (std::size_t i = 0; i < stalled.size(); ++i) {
    const std::string name = "half-" + std::to_string(i);
    ASSERT_TRUE(stalled[i].send("me\":\"" + name + "\"}\n"));
  }
  for (std::size_t i = 0; i < stalled.size(); ++i)
    EXPECT_EQ(stalled[i].read_line(5s), "Error: 'half-" + std::to_string(i) + "' not found");
}

TEST_F(HostileClients, FiveHundredTwelveConnectionsOpenedAtOnceAreAllServed) {
  constexpr int kConnections = 512;
  std::vector<LineClient> clients;
  clients.reserve(kConnections);
  for (int i = 0; i < kConnections; ++i) {
    auto c = LineClient::connect(*engine);
    ASSERT_TRUE(c) << "connection " << i;
    clients.push_back(std::move(*c));
  }
  for (int i = 0; i < kConnections; ++i)
    ASSERT_TRUE(clients[i].send("{\"action\":\"stop\",\"name\":\"conn-" + std::to_string(i) + "\"}\n"));
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    auto r = clients[i].read_line(20s);
    EXPECT_EQ(r, "Error: 'conn-" + std::to_string(i) + "' not found") << "connection " << i;
    if (r) ++answered;
  }
  EXPECT_EQ(answered, kConnections);
  // All of them still work.
  for (int i = 0; i < kConnections; i += 37)
    EXPECT_EQ(clients[i].request("{\"action\":\"meters\"}"), "No tracks active");
}

}  // namespace
}  // namespace velmora::test
