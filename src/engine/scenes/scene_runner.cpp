/*
 * Drives a scene as one coroutine that loops over states: run the enter file, stay for a drawn
 * time, collect the open transitions, run the exit file, then move to a transition drawn by
 * weight. Command files go through the environment's run_file, which engine_scene_env ties to
 * reading a stored file and running its commands in order. The stop flag is shared with whoever
 * started the scene and is polled between commands, during the stay and at the top of the loop.
 * Track conditions are read from the engine's live track map at the moment of leaving a state.
 */
#include "engine/scenes/scene_runner.hpp"

#include <chrono>

#include "base/duration.hpp"
#include "base/log_sink.hpp"

namespace velmora {

asio::awaitable<Result<std::vector<Command>>> read_stored_file(TrackContextHandle engine, StoredCommands commands,
                                                               std::string path) {
  if (!commands.read_file) co_return err("Error: stored commands are not available");
  // Cut short at the NUL, the path would name another file.
  if (path.find('\0') != std::string::npos)
    co_return err("Error reading command file '" + path + "': file name contains a NUL byte");
  if (!engine->services.blocking_pool) co_return commands.read_file(path);
  // The job for the pool owns copies of the reader and the path, so it does not depend on this
  // coroutine's frame while it runs on another thread.
  auto read = commands.read_file;
  auto work = [read, path] { return read(path); };
  Result<std::vector<Command>> got = co_await run_blocking(*engine->services.blocking_pool, std::move(work));
  co_return got;
}

asio::awaitable<Result<std::vector<std::string>>> run_stored_file(TrackContextHandle engine, StoredCommands commands,
                                                                  std::string path, RequestContext outer,
                                                                  std::optional<CommandOrigin> origin, StopFlag stop) {
  Result<std::vector<Command>> list = co_await read_stored_file(engine, commands, path);
  if (!list) co_return Err{list.error()};
  std::vector<std::string> replies;
  replies.reserve(list->size());
  for (auto& c : *list) {
    if (stop && stop->load(std::memory_order_seq_cst)) break;
    // A command's outcome comes back as plain text, so a command that answers with an error does
    // not end the file; the next one still runs. The command is moved out because the list is not
    // used again.
    std::string reply = co_await commands.run(engine, std::move(c), origin, outer);
    replies.push_back(std::move(reply));
  }
  co_return replies;
}

SceneRunnerEnv engine_scene_env(TrackContextHandle engine, StoredCommands commands) {
  SceneRunnerEnv env;
  env.engine = engine;
  // The engine handle and commands are captured by value, so the environment can outlive this
  // call. The lambda is no coroutine itself: run_stored_file takes its arguments by value, and its
  // task therefore refers to nothing held by the lambda.
  env.run_file = [engine, commands](std::string path, StopFlag stop) {
    return run_stored_file(engine, commands, std::move(path), RequestContext{}, std::nullopt, std::move(stop));
  };
  return env;
}

bool condition_holds(const TransitionCondition& c, const RwCell<TrackMap>& tracks) {
  if (std::holds_alternative<Always>(c)) return true;
  if (const auto* a = std::get_if<TrackActive>(&c)) {
    return tracks.read([&](const TrackMap& m) {
      for (const auto& [key, t] : m)
        if (key.compare(0, a->prefix.size(), a->prefix) == 0) return true;
      return false;
    });
  }
  auto peak_of = [&](const std::string& name) {
    return tracks.read([&](const TrackMap& m) -> std::optional<float> {
      auto it = m.find(name);
      if (it == m.end()) return std::nullopt;
      return it->second.peak->load(std::memory_order_relaxed);
    });
  };
  if (const auto* above = std::get_if<MeterAbove>(&c)) {
    auto p = peak_of(above->track);
    return p && *p > above->threshold;
  }
  const auto& below = std::get<MeterBelow>(c);
  auto p = peak_of(below.track);
  return p && *p < below.threshold;
}

std::optional<SceneTransition> next_open_transition(const std::vector<SceneTransition>& list, std::size_t& index,
                                                    const RwCell<TrackMap>& tracks) {
  while (index < list.size()) {
    // The index advances before the test, so a caller looping until nothing is returned cannot
    // meet the same transition twice.
    const SceneTransition& t = list[index++];
    if (condition_holds(t.condition, tracks)) return t;
  }
  return std::nullopt;
}

// Walks the running sum of weights until it passes the draw. Weights 1 and 3 give a total of 4: a
// draw of 0.5 picks index 0, a draw of 2.5 picks index 1. A weight of 0 does not raise the sum, so
// it cannot be the entry that passes the draw.
std::size_t choose_transition(const std::vector<SceneTransition>& open, std::mt19937_64& rng) {
  double total = 0.0;
  for (const auto& t : open) total += std::max(static_cast<double>(t.weight), 0.0);
  // The negated form also catches a NaN total, which would be an invalid bound for the
  // distribution.
  if (!(total > 0.0)) return 0;
  double x = std::uniform_real_distribution<double>(0.0, total)(rng);
  // The distribution can round up to its upper bound; such a draw is turned into 0, which selects
  // the first positive weight.
  if (!(x < total)) x = 0.0;
  double running = 0.0;
  for (std::size_t i = 0; i < open.size(); ++i) {
    running += std::max(static_cast<double>(open[i].weight), 0.0);
    if (running > x) return i;
  }
  // Rounding at the very top: the last transition of positive weight.
  for (std::size_t i = open.size(); i-- > 0;)
    if (open[i].weight > 0.0f) return i;
  return 0;
}

double draw_time(float lo, float hi, std::mt19937_64& rng) {
  // Equal, reversed or NaN bounds end here, before the distribution, which needs lo not above hi.
  // A min of 0.5 with a max of 0 thus gives 0.5.
  if (!(hi > lo)) return lo;
  const double v = std::uniform_real_distribution<double>(lo, hi)(rng);
  return v < hi ? v : lo;
}

namespace {

using Clock = std::chrono::steady_clock;

asio::awaitable<void> sleep_for(Duration d) {
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, d);
  asio::error_code ec;
  // The timer's error goes into ec instead of being thrown, so a cancelled wait just returns
  // early.
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<void> yield_once() {
  auto ex = co_await asio::this_coro::executor;
  // Resuming through a post lets other work queued on the executor run first.
  co_await asio::post(ex, asio::use_awaitable);
}

// The reference parameters hold because run_scene awaits this call at once and keeps the values in
// its own frame. A file that cannot be read is logged and the scene carries on.
asio::awaitable<void> run_file_logged(SceneRunnerEnv& env, const std::string& scene, const std::string& state,
                                      const std::string& path, const char* what, const StopFlag& stop) {
  Result<std::vector<std::string>> r = co_await env.run_file(path, stop);
  if (!r)
    debug_log(env.engine->log,
              "scene '" + scene + "': error running " + what + " commands for '" + state + "': " + r.error());
}

}  // namespace

asio::awaitable<void> run_scene(std::string name, SceneDef def, SceneRunnerEnv env,
                                SharedCell<std::string> current_state, StopFlag stop) {
  std::mt19937_64 rng{std::random_device{}()};
  std::string current = def.start;
  current_state->set(current);
  const auto& tracks = env.engine->tracks.track_map;
  for (;;) {
    if (stop->load()) break;
    auto found = def.states.find(current);
    if (found == def.states.end()) break;
    const SceneState state = found->second;
    // Records whether this round has slept. Without it, a state with zero times that leads back to
    // itself could loop without giving up the thread; such a round yields once at its end.
    bool waited = false;
    if (state.enter) co_await run_file_logged(env, name, state.name, *state.enter, "enter", stop);

    // Stay, looking at the stop flag every 100 ms.
    const Clock::time_point stay_end =
        Clock::now() + seconds_to_duration(draw_time(state.min_time, state.max_time, rng));
    bool stopped = false;
    // Sleeps in slices so that a stop is noticed soon: a stay of 250 ms is slept as 100, 100 and
    // 50. The end was fixed after the enter file finished, so the file's running time is not part
    // of the stay.
    for (;;) {
      const auto now = Clock::now();
      if (now >= stay_end) break;
      co_await sleep_for(std::min<Clock::duration>(stay_end - now, std::chrono::milliseconds(100)));
      waited = true;
      if (stop->load()) {
        stopped = true;
        break;
      }
    }
    // Stopped: nothing more runs, the exit file included.
    if (stopped || stop->load()) break;

    // Conditions are tested before the exit file runs, so its commands cannot change which
    // transitions are open.
    std::vector<SceneTransition> open;
    std::size_t index = 0;
    while (auto t = next_open_transition(state.transitions, index, tracks)) open.push_back(std::move(*t));
    if (state.exit) co_await run_file_logged(env, name, state.name, *state.exit, "exit", stop);
    // With no open transition the same state is entered again: its enter file runs once more and a
    // new stay is drawn.
    if (open.empty()) {
      if (!waited) co_await yield_once();
      continue;
    }
    const SceneTransition& chosen = open[choose_transition(open, rng)];
    // Testing both bounds lets a minimum without a maximum count: min 0.5 and max 0 sleeps 0.5
    // seconds. This is a single sleep, and a stop raised during it is seen at the top of the loop,
    // before the next enter file.
    if (chosen.max_time > 0.0f || chosen.min_time > 0.0f) {
      co_await sleep_for(seconds_to_duration(draw_time(chosen.min_time, chosen.max_time, rng)));
      waited = true;
    }
    current = chosen.to;
    current_state->set(current);
    if (!waited) co_await yield_once();
  }
  debug_log(env.engine->log, "scene '" + name + "' stopped");
}

}  // namespace velmora
