// Soak: the engine under steady mixed load for a long time. 64 looping tracks
// play throughout; 100 commands per second of mixed actions arrive over
// client connections that come and go (one-shot plays of many different
// files through a small decode cache, so loads and evictions never stop;
// starts and stops; volume, pan and pitch changes; listings, meters, status
// and cache listings; and requests that must fail). Prints once a minute the
// engine's resident memory, open descriptors, threads, commands and their
// latency (p50, p99), and error replies.
//
//   bench_soak [--minutes N | --seconds N] [--check]
// Default one hour. With --check the run fails (exit status 1) when a reply
// was an error other than the expected ones, when resident memory after the
// first 30 s drifts more than 5 % from where it stood at 30 s, or when the
// engine's descriptors (other than client connections) or threads at the end
// differ from those at 30 s. The figures at 30 s and at the end are read after
// 12 s without clients, when the blocking pool has let its idle threads go and
// the engine has handed its free pages back, so drift compares two quiet
// moments; the highest figure under load is printed beside them (it holds
// the clips and replies in flight at that moment). Needs an audio output
// (scripts/pulse.sh).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/proc_stats.hpp"
#include "support/velmora_test.hpp"

using namespace velmora::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kTracks = 64;
constexpr int kClipFiles = 200;
constexpr int kClients = 4;
constexpr double kCommandsPerSecond = 100.0;
constexpr auto kQuiet = std::chrono::seconds(12);

// While set, the clients send nothing (they finish the command in flight), so
// the engine's figures can be read at a quiet moment.
std::atomic<bool> paused{false};

struct Stats {
  std::mutex mu;
  std::vector<double> latencies_ms;  // of the current minute
  std::uint64_t commands = 0, expected_errors = 0, unexpected_errors = 0, lost = 0;
  std::vector<std::string> unexpected;  // first few
};

void write_tone(const std::filesystem::path& path, double freq, double seconds, double amp) {
  write_wav(path, sine(freq, 48000, seconds, amp), 48000, 1);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

bool is_error(const std::string& r) {
  return r.rfind("Error", 0) == 0 || r.rfind("Warning:", 0) == 0 || r.rfind("AError", 0) == 0;
}

// One client: sessions of 5 to 20 commands, each on a new connection, at
// its share of the command rate, until `until`.
void client(int id, const EngineProcess& engine, const TempDir& dir, Clock::time_point until, Stats& stats) {
  std::mt19937_64 rng(static_cast<std::uint64_t>(id) * 7919u + 1);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const auto step =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kClients / kCommandsPerSecond));
  auto next = Clock::now();
  int played = 0;
  while (Clock::now() < until) {
    auto c = LineClient::connect(engine);
    if (!c) {
      std::lock_guard lock(stats.mu);
      ++stats.lost;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    const int session = 5 + pick(16);
    for (int k = 0; k < session && Clock::now() < until; ++k) {
      while (paused) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        next = Clock::now();
      }
      std::this_thread::sleep_until(next);
      next += step;
      std::string line;
      enum class Want { Ok, NotError, Stopped, Exact, InvalidJson } want = Want::NotError;
      std::string exact;
      const int roll = pick(100);
      if (roll < 25) {
        const std::string name = "sfx-" + std::to_string(id) + "-" + std::to_string(played++);
        line = "{\"action\":\"play\",\"name\":" + quoted(name) +
               ",\"file\":" + quoted((dir / ("clip" + std::to_string(pick(kClipFiles)) + ".wav")).string()) +
               ",\"volume\":0.05}";
        want = Want::Exact;
        exact = "OK: play '" + name + "' started";
      } else if (roll < 35) {
        const std::string name = "sfx-" + std::to_string(id) + "-" + std::to_string(std::max(0, played - 1 - pick(3)));
        line = "{\"action\":\"stop\",\"name\":" + quoted(name) + "}";
        want = Want::Stopped;  // it may have ended on its own
        exact = "Error: '" + name + "' not found";
      } else if (roll < 50) {
        line = "{\"action\":\"volume\",\"name\":\"bg" + std::to_string(pick(kTracks)) +
               "\",\"volume\":" + std::to_string(uni(0.001, 0.005)) + "}";
        want = Want::Ok;
      } else if (roll < 60) {
        line = "{\"action\":\"pan\",\"name\":\"bg" + std::to_string(pick(kTracks)) +
               "\",\"pan\":" + std::to_string(uni(-1.0, 1.0)) + "}";
        want = Want::Ok;
      } else if (roll < 65) {
        line = "{\"action\":\"pitch\",\"name\":\"bg" + std::to_string(pick(kTracks)) +
               "\",\"pitch\":" + std::to_string(uni(0.9, 1.1)) + "}";
        want = Want::Ok;
      } else if (roll < 75) {
        line = "{\"action\":\"list\"}";
      } else if (roll < 80) {
        line = "{\"action\":\"meters\"}";
      } else if (roll < 85) {
        line = "{\"action\":\"status\"}";
      } else if (roll < 90) {
        line = "{\"action\":\"cache_list\"}";
      } else if (roll < 95) {
        const std::string name = "none-" + std::to_string(id) + "-" + std::to_string(k);
        line = "{\"action\":\"stop\",\"name\":" + quoted(name) + "}";
        want = Want::Exact;
        exact = "Error: '" + name + "' not found";
      } else {
        line = "{\"action\":\"play\",\"name\":";
        want = Want::InvalidJson;
      }
      const auto t0 = Clock::now();
      auto reply = c->request(line, std::chrono::seconds(10));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      std::lock_guard lock(stats.mu);
      ++stats.commands;
      stats.latencies_ms.push_back(ms);
      if (!reply) {
        ++stats.lost;
        break;
      }
      bool ok = true, expected_error = false;
      switch (want) {
        case Want::Ok: ok = reply->rfind("OK", 0) == 0; break;
        case Want::NotError: ok = !is_error(*reply); break;
        case Want::Stopped:
          ok = *reply == "OK: stopped 1 track(s)" || *reply == exact;
          expected_error = *reply == exact;
          break;
        case Want::Exact:
          ok = *reply == exact;
          expected_error = ok && is_error(exact);
          break;
        case Want::InvalidJson:
          ok = reply->rfind("Error: invalid JSON - ", 0) == 0;
          expected_error = ok;
          break;
      }
      if (expected_error) ++stats.expected_errors;
      if (!ok) {
        ++stats.unexpected_errors;
        if (stats.unexpected.size() < 10) stats.unexpected.push_back(line + " -> " + *reply);
      }
    }
  }
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())));
  return v[i];
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3600;
  bool check = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--minutes") && i + 1 < argc)
      seconds = 60.0 * std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
      seconds = std::atof(argv[++i]);
    else if (!std::strcmp(argv[i], "--check"))
      check = true;
    else {
      std::fprintf(stderr, "usage: bench_soak [--minutes N | --seconds N] [--check]\n");
      return 2;
    }
  }
  TempDir dir("velmora-soak");
  for (int i = 0; i < kTracks; ++i) write_tone(dir / ("bg" + std::to_string(i) + ".wav"), 200.0 + 10.0 * i, 0.5, 0.5);
  for (int i = 0; i < kClipFiles; ++i)
    write_tone(dir / ("clip" + std::to_string(i) + ".wav"), 300.0 + 7.0 * i, 0.3, 0.5);

  EngineOptions o;
  // A small decode cache: the clips (58 KB decoded each) keep evicting
  // each other.
  o.set_env["VELMORA_CACHE_BYTES"] = "1048576";
  EngineProcess engine(o);
  if (engine.start() != StartOutcome::Ready) {
    std::fprintf(stderr, "engine did not start: %s\n", engine.describe().c_str());
    return 1;
  }
  auto request = [&](const std::string& line) {
    auto c = LineClient::connect(engine);
    return c ? c->request(line, std::chrono::seconds(10)).value_or("<no reply>") : "<no connection>";
  };
  // A stop removes the track from the map in a task of its own, a moment
  // after it answers: a start right after it asks to replace.
  auto start_bg = [&](int i) {
    return request("{\"action\":\"loop\",\"name\":\"bg" + std::to_string(i) +
                   "\",\"file\":" + quoted((dir / ("bg" + std::to_string(i) + ".wav")).string()) +
                   ",\"volume\":0.004,\"replace\":true}");
  };
  for (int i = 0; i < kTracks; ++i) {
    const std::string r = start_bg(i);
    if (r != "OK: loop 'bg" + std::to_string(i) + "' started") {
      std::fprintf(stderr, "could not start track bg%d: %s\n", i, r.c_str());
      return 1;
    }
  }

  Stats stats;
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i)
    clients.emplace_back(client, i, std::cref(engine), std::cref(dir), until, std::ref(stats));
  // Every 10 s one of the long tracks stops and starts again.
  std::atomic<std::uint64_t> restart_errors{0};
  std::thread restarter([&] {
    std::mt19937 rng(5);
    auto next = t0 + std::chrono::seconds(10);
    while (next < until) {
      std::this_thread::sleep_until(next);
      next += std::chrono::seconds(10);
      if (paused) continue;
      const int i = static_cast<int>(rng() % kTracks);
      if (request("{\"action\":\"stop\",\"name\":\"bg" + std::to_string(i) + "\"}") != "OK: stopped 1 track(s)" ||
          start_bg(i) != "OK: loop 'bg" + std::to_string(i) + "' started")
        ++restart_errors;
    }
  });

  std::printf("%6s %10s %5s %5s %8s %8s %8s %8s %8s\n", "minute", "rss_kib", "fds", "thr", "commands", "p50_ms",
              "p99_ms", "exp_err", "bad");
  std::fflush(stdout);
  std::optional<ProcStats> at30;
  std::uint64_t max_rss_after30 = 0;
  std::vector<double> p99s;
  std::uint64_t last_commands = 0;
  auto next_sample = t0 + std::chrono::seconds(5);
  auto next_minute = t0 + std::chrono::seconds(60);
  int minute = 0;
  bool engine_gone = false;
  while (true) {
    const auto wake = std::min(next_sample, until);
    std::this_thread::sleep_until(wake);
    const auto now = Clock::now();
    const auto s = proc_stats(engine.pid());
    if (!s) {
      engine_gone = true;
      break;
    }
    const double elapsed = std::chrono::duration<double>(now - t0).count();
    if (!at30 && elapsed >= 30.0) {
      // The reference figures, taken with the clients holding still for
      // longer than an idle thread of the blocking pool stays (10 s).
      paused = true;
      std::this_thread::sleep_for(kQuiet);
      at30 = proc_stats(engine.pid());
      paused = false;
    }
    if (at30) max_rss_after30 = std::max(max_rss_after30, s->rss_kib);
    if (now >= next_minute || now >= until) {
      std::vector<double> lat;
      std::uint64_t commands, expected, bad;
      {
        std::lock_guard lock(stats.mu);
        lat.swap(stats.latencies_ms);
        commands = stats.commands;
        expected = stats.expected_errors;
        bad = stats.unexpected_errors + stats.lost + restart_errors.load();
      }
      ++minute;
      const double p99 = percentile(lat, 0.99);
      p99s.push_back(p99);
      std::printf("%6d %10llu %5llu %5llu %8llu %8.2f %8.2f %8llu %8llu\n", minute,
                  static_cast<unsigned long long>(s->rss_kib), static_cast<unsigned long long>(s->fds),
                  static_cast<unsigned long long>(s->threads),
                  static_cast<unsigned long long>(commands - last_commands), percentile(lat, 0.5), p99,
                  static_cast<unsigned long long>(expected), static_cast<unsigned long long>(bad));
      std::fflush(stdout);
      last_commands = commands;
      next_minute += std::chrono::seconds(60);
    }
    if (now >= until) break;
    next_sample += std::chrono::seconds(5);
  }
  for (auto& c : clients) c.join();
  restarter.join();
  // The final figures after the same quiet time.
  std::this_thread::sleep_for(kQuiet);
  const auto end = proc_stats(engine.pid());
  const std::string list = request("{\"action\":\"list\"}");
  int listed = 0;
  // Reply lines carry their line feeds as backslash and 'n'.
  for (int i = 0; i < kTracks; ++i)
    listed += ("\\n" + list).find("\\nbg" + std::to_string(i) + ":") != std::string::npos;

  bool ok = !engine_gone && end && at30;
  std::printf(
      "\nsoak: %.0f s, %llu commands, %llu expected error replies, %llu unexpected, %llu unanswered, "
      "%llu failed restarts\n",
      seconds, static_cast<unsigned long long>(stats.commands), static_cast<unsigned long long>(stats.expected_errors),
      static_cast<unsigned long long>(stats.unexpected_errors), static_cast<unsigned long long>(stats.lost),
      static_cast<unsigned long long>(restart_errors.load()));
  for (const auto& u : stats.unexpected) std::printf("unexpected: %s\n", u.c_str());
  if (ok) {
    const double drift_end = 100.0 * (static_cast<double>(end->rss_kib) / static_cast<double>(at30->rss_kib) - 1.0);
    const double drift_max = 100.0 * (static_cast<double>(max_rss_after30) / static_cast<double>(at30->rss_kib) - 1.0);
    std::printf("resident memory: %llu KiB at 30 s, %llu KiB at the end (%+.1f %%), at most %llu KiB (%+.1f %%)\n",
                static_cast<unsigned long long>(at30->rss_kib), static_cast<unsigned long long>(end->rss_kib),
                drift_end, static_cast<unsigned long long>(max_rss_after30), drift_max);
    const auto own_fds = [](const ProcStats& p) { return p.fds - p.socket_fds; };
    std::printf("descriptors other than sockets: %llu at 30 s, %llu at the end; sockets at the end %llu\n",
                static_cast<unsigned long long>(own_fds(*at30)), static_cast<unsigned long long>(own_fds(*end)),
                static_cast<unsigned long long>(end->socket_fds));
    std::printf("threads: %llu at 30 s, %llu at the end\n", static_cast<unsigned long long>(at30->threads),
                static_cast<unsigned long long>(end->threads));
    std::printf("tracks listed at the end: %d of %d\n", listed, kTracks);
    if (p99s.size() >= 2)
      std::printf("latency p99: %.2f ms in the first minute, %.2f ms in the last (%s 2x)\n", p99s.front(), p99s.back(),
                  p99s.back() <= 2.0 * p99s.front() ? "within" : "beyond");
    if (check) {
      ok = ok && stats.unexpected_errors == 0 && stats.lost == 0 && restart_errors.load() == 0;
      ok = ok && std::fabs(drift_end) <= 5.0;
      ok = ok && own_fds(*at30) == own_fds(*end) && at30->threads == end->threads;
      ok = ok && listed == kTracks;
    }
  } else {
    std::printf("the engine went away or no figures were taken\n");
  }
  if (check) std::printf("soak check: %s\n", ok ? "passed" : "FAILED");
  return ok || !check ? 0 : 1;
}
