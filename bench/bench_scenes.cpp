// Scenes, objects and presets:
//
//   BM_SceneTickJitter      a runner with a 20 ms stay and an Always
//                           self-transition, its enter file time-stamped, beside
//                           64 tracks in the map; p50/p99/max of (gap - 20 ms)
//                           in microseconds, beside a bare 20 ms timer loop
//                           (BM_TimerJitter). Target: p99 at most 2 ms.
//   BM_LoadObjects/1000     1,000 four-option object files through
//                           load_object_file, beside plain JSON parsing of the
//                           same texts (BM_ParseObjectsJson/1000). Target < 100 ms.
//   BM_PresetSave/64        64 buses of one effect template each: snapshot,
//                           encode and write; beside a plain JSON dump.
//   BM_PresetLoad/64        read, parse and apply the file; beside a plain
//                           JSON parse; BM_PresetLoadRouted/64 also routes 64
//                           tracks. Target < 5 ms each.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "engine/app/engine.hpp"
#include "engine/scenes/objects.hpp"
#include "engine/scenes/presets.hpp"
#include "engine/scenes/scene_runner.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace velmora;
using Clock = std::chrono::steady_clock;

// Benchmarks scene timing, object loading and preset files, most of them next to a plainer
// baseline doing the bare timer or JSON work. The two jitter cases collect time stamps in a
// coroutine and pass them to report_gaps, so their result is in the counters and not in the time
// the framework prints. The other cases prepare engines and files before the timed loop, using
// helpers that name tracks t0, t1 and buses bus0, bus1 and so on. Saved presets and routed loads
// depend on these names matching.
EngineHandle make_engine() { return std::make_shared<Engine>(2, std::chrono::seconds(5), 1 << 20); }

// The static makes one directory on the first call and keeps it until the program exits, so all
// cases share it and need file names that do not clash unless the content is the same.
std::filesystem::path bench_dir() {
  static const velmora::test::TempDir d("velmora-bench-scenes");
  return d.path();
}

// All n tracks go in under a single write of the map. The names must stay t0 to t(n-1), because
// saved_preset looks them up.
void add_tracks(Engine& e, int n) {
  e.tracks.track_map.write([&](TrackMap& m) {
    for (int i = 0; i < n; ++i) {
      Track t;
      t.name->set("t" + std::to_string(i));
      m["t" + std::to_string(i)] = t;
    }
  });
}

// Turns n stamps into n - 1 signed errors against 20 ms: a gap of 20.3 ms counts as 300, an early
// one is negative. For 250 stamps there are 249 errors, so p50 is index 124, p99 index 246 and the
// maximum index 248. With fewer than two stamps no counter is set.
void report_gaps(benchmark::State& state, std::vector<Clock::time_point> stamps) {
  std::vector<double> late;
  for (std::size_t i = 1; i < stamps.size(); ++i)
    late.push_back(std::chrono::duration<double, std::micro>(stamps[i] - stamps[i - 1]).count() - 20000.0);
  std::sort(late.begin(), late.end());
  if (late.empty()) return;
  state.counters["p50_us"] = late[late.size() / 2];
  state.counters["p99_us"] = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  state.counters["max_us"] = late.back();
}

// Stands in for running a scene file. An awaitable starts lazily, so the time is taken when the
// runner awaits it and not when it is called. On the last round it sets the stop flag, which is
// what ends the scene.
asio::awaitable<Result<std::vector<std::string>>> stamp(std::vector<Clock::time_point>* out, StopFlag stop,
                                                        std::size_t rounds) {
  out->push_back(Clock::now());
  if (out->size() >= rounds) stop->store(true);
  co_return std::vector<std::string>{};
}

// 250 rounds of 20 ms make each jitter case last about 5 s.
constexpr std::size_t kRounds = 250;

void BM_SceneTickJitter(benchmark::State& state) {
  for (auto _ : state) {
    EngineHandle engine = make_engine();
    add_tracks(*engine, 64);
    asio::io_context io{1};
    std::vector<Clock::time_point> stamps;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    SceneState s;
    s.name = "a";
    s.enter = "enter";
    // Equal limits leave no range for the stay, so every gap has the same 20 ms target.
    s.min_time = s.max_time = 0.020f;
    SceneTransition self;
    self.to = "a";
    // The state leads back to itself, so its enter file runs again after each stay.
    s.transitions.push_back(self);
    SceneRunnerEnv env;
    env.engine = engine;
    // The file name is ignored, so no file called "enter" has to exist. The captured flag is the
    // same one given to run_scene below, which lets stamp end the runner.
    env.run_file = [&stamps, stop](std::string, StopFlag) { return stamp(&stamps, stop, kRounds); };
    asio::co_spawn(io, run_scene("bench", SceneDef{"bench", "a", {{"a", s}}}, env, make_cell<std::string>(), stop),
                   asio::detached);
    // Returns once the detached scene has finished and no work is left; the stamps are complete by
    // then.
    io.run();
    report_gaps(state, stamps);
  }
}
// One iteration already holds all the rounds, and a further one would overwrite the counters.
BENCHMARK(BM_SceneTickJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

// Sets each wait relative to the current time, so a late wake-up is not made up for by a shorter
// next wait. This shows the lateness of the timer and loop alone, to be set against the scene
// runner's.
asio::awaitable<void> bare_timer(std::vector<Clock::time_point>* out) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer t(ex);
  for (std::size_t i = 0; i < kRounds; ++i) {
    out->push_back(Clock::now());
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
  }
}

void BM_TimerJitter(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io{1};
    std::vector<Clock::time_point> stamps;
    asio::co_spawn(io, bare_timer(&stamps), asio::detached);
    io.run();
    report_gaps(state, stamps);
  }
}
BENCHMARK(BM_TimerJitter)->Iterations(1)->Unit(benchmark::kMillisecond);

// The temporary stream closes at the end of its statement, so each file is complete before its
// path is handed out. Both object cases write the same names with the same text.
std::vector<std::string> object_files(int n) {
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) {
    const auto p = bench_dir() / ("obj" + std::to_string(i) + ".json");
    std::ofstream(p)
        << R"({"options":{"open":"c/open.txt","shut":"c/shut.txt","lock":"c/lock.txt","knock":"c/knock.txt"}})";
    paths.push_back(p.string());
  }
  return paths;
}

// Writing the files and making the engine are not timed. The engine is kept across iterations, so
// later passes load the same paths into scenes that have already had them.
void BM_LoadObjects(benchmark::State& state) {
  const auto paths = object_files(static_cast<int>(state.range(0)));
  EngineHandle engine = make_engine();
  for (auto _ : state)
    for (const auto& p : paths) benchmark::DoNotOptimize(cmd_load_object("", p, engine->scenes));
}
BENCHMARK(BM_LoadObjects)->Arg(1000)->Unit(benchmark::kMillisecond);

// Opens and reads each file inside the timed loop, as a loader must, so the difference from
// BM_LoadObjects is not just file access.
void BM_ParseObjectsJson(benchmark::State& state) {
  const auto paths = object_files(static_cast<int>(state.range(0)));
  for (auto _ : state)
    for (const auto& p : paths) {
      std::ifstream in(p);
      benchmark::DoNotOptimize(nlohmann::json::parse(in));
    }
}
BENCHMARK(BM_ParseObjectsJson)->Arg(1000)->Unit(benchmark::kMillisecond);

// Gives each bus a gain of 0.5 and a single reverb template, so the preset grows evenly with n.
EngineHandle engine_with_buses(int n) {
  EngineHandle e = make_engine();
  for (int i = 0; i < n; ++i) {
    auto b = get_or_create_bus(e->dsp.bus_map, "bus" + std::to_string(i));
    b->set_gain(0.5f);
    Command params;
    params.action = "reverb";
    params.reverb_room = 0.4f;
    params.mix = 0.3f;
    b->effects.set({BusEffectTemplate{"reverb", params}});
  }
  return e;
}

// Runs one awaitable to its end on a loop of its own and returns its value. A fresh io_context is
// needed per call because one that has run out of work is stopped. run() returns after the
// completion handler has filled out, so the dereference at the end relies on that order.
template <class T>
T run_on_loop(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr, T v) { out = std::move(v); });
  io.run();
  return std::move(*out);
}

// Every iteration saves to the same path, and the time includes setting up the loop in
// run_on_loop.
void BM_PresetSave(benchmark::State& state) {
  EngineHandle e = engine_with_buses(static_cast<int>(state.range(0)));
  const std::string path = (bench_dir() / "save.json").string();
  for (auto _ : state) benchmark::DoNotOptimize(run_on_loop(cmd_save_preset(path, e)));
}
BENCHMARK(BM_PresetSave)->Arg(64)->Unit(benchmark::kMillisecond);

// Goes through the real encoder and back, so the plain JSON cases handle the same content as the
// preset cases.
nlohmann::json preset_json(int n) {
  EngineHandle e = engine_with_buses(n);
  return nlohmann::json::parse(encode_preset(preset_snapshot(*e)));
}

void BM_PresetJsonDump(benchmark::State& state) {
  const auto doc = preset_json(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(doc.dump(2));
}
BENCHMARK(BM_PresetJsonDump)->Arg(64)->Unit(benchmark::kMillisecond);

// Leaves just the file behind; the engine that produced it is released on return. When routed,
// track t0 goes to bus0, t1 to bus1 and so on.
std::string saved_preset(int n, bool routed) {
  EngineHandle e = engine_with_buses(n);
  if (routed) {
    add_tracks(*e, n);
    for (int i = 0; i < n; ++i) {
      // The lambda returns the Track by value, so route_to is called after the read of the map has
      // ended.
      auto t = e->tracks.track_map.read([&](const TrackMap& m) { return m.at("t" + std::to_string(i)); });
      t.route_to(get_or_create_bus(e->dsp.bus_map, "bus" + std::to_string(i)));
    }
  }
  // Separate names keep the routed and unrouted presets from overwriting each other.
  const std::string path = (bench_dir() / (routed ? "routed.json" : "load.json")).string();
  run_on_loop(cmd_save_preset(path, e));
  return path;
}

// Loads into a new engine that starts without the preset's buses. The routed case first adds
// tracks with the names used in the file, so that the routes have tracks to apply to. Later
// iterations meet an engine that already has the preset.
void run_load(benchmark::State& state, bool routed) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = saved_preset(n, routed);
  EngineHandle e = make_engine();
  if (routed) add_tracks(*e, n);
  for (auto _ : state) benchmark::DoNotOptimize(run_on_loop(cmd_load_preset(path, e)));
}
void BM_PresetLoad(benchmark::State& state) { run_load(state, false); }
void BM_PresetLoadRouted(benchmark::State& state) { run_load(state, true); }
BENCHMARK(BM_PresetLoad)->Arg(64)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PresetLoadRouted)->Arg(64)->Unit(benchmark::kMillisecond);

// The text is built once beforehand, so this times parsing from memory, without the file reading
// that BM_PresetLoad includes.
void BM_PresetJsonParse(benchmark::State& state) {
  const std::string text = preset_json(static_cast<int>(state.range(0))).dump(2);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
}
BENCHMARK(BM_PresetJsonParse)->Arg(64)->Unit(benchmark::kMillisecond);

}  // namespace

// The BENCHMARK lines register their cases during static initialisation, before this main runs
// them.
BENCHMARK_MAIN();
