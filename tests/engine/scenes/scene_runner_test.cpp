// The scene runner on a one-thread event loop with a fake file runner that
// records which command files it was asked to run, and when.
#include "engine/scenes/scene_runner.hpp"

#include <chrono>

#include "scenes_fixture.hpp"

namespace velmora::testing {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Runs scene definitions through run_scene on a private event loop and checks which files were
// asked for, which state is shown and when the runner ended. The runner shares two things with the
// test: the stop flag, which the test raises, and the current cell, which the runner writes.
// Nothing moves until the loop is run, and each run has a time limit, so a runner that fails to
// end shows up as a false ended flag. Further tests call run_stored_file, choose_transition and
// condition_holds without a runner.
struct Call {
  std::string path;
  Clock::time_point at;
};

// Notes the path and time as soon as the coroutine starts, before giving a result. The path is
// taken by value because the body starts later than the call, and a reference could be gone by
// then. The vector behind the pointer must outlive the loop's tasks.
asio::awaitable<Result<std::vector<std::string>>> record_call(std::vector<Call>* calls, std::string path) {
  calls->push_back({path, Clock::now()});
  if (path == "missing") co_return err("Error reading command file 'missing': gone");
  co_return std::vector<std::string>{};
}

// Raises the flag from the same loop the runner uses, so it can act only while the runner is
// waiting on something.
asio::awaitable<void> stop_after(asio::io_context* io, StopFlag stop, std::chrono::milliseconds after) {
  asio::steady_timer t(*io, after);
  co_await t.async_wait(asio::use_awaitable);
  stop->store(true);
}

class SceneRunner : public ScenesTest {
 protected:
  asio::io_context io{1};
  std::vector<Call> calls;
  SharedCell<std::string> current = make_cell<std::string>();
  StopFlag stop = std::make_shared<std::atomic<bool>>(false);
  // Set by the completion handler alone, so false after a run means that the runner was still
  // going at the time limit.
  bool ended = false;
  Clock::time_point started, finished;

  // Builds a state whose stay has a fixed length, since both ends of the range are equal. The file
  // names follow from the state's name: "a" gives "a.enter" and "a.exit", which the tests look for
  // in paths().
  static SceneState state(const std::string& name, float stay, std::vector<SceneTransition> next = {}) {
    SceneState s;
    s.name = name;
    s.enter = name + ".enter";
    s.exit = name + ".exit";
    s.min_time = s.max_time = stay;
    s.transitions = std::move(next);
    return s;
  }
  // Equal ends make the wait before the target exact here too. Condition and weight keep their
  // defaults.
  static SceneTransition to(const std::string& target, float wait = 0.0f) {
    SceneTransition t;
    t.to = target;
    t.min_time = t.max_time = wait;
    return t;
  }
  // Queues the runner without running it; the caller must run io afterwards. The start time is
  // taken first, so measured durations are not shorter than the waits inside.
  void spawn(SceneDef def) {
    SceneRunnerEnv env;
    env.engine = engine;
    env.run_file = [this](std::string p, StopFlag) { return record_call(&calls, std::move(p)); };
    started = Clock::now();
    asio::co_spawn(io, run_scene("test", std::move(def), env, current, stop), [this](std::exception_ptr e) {
      ended = true;
      finished = Clock::now();
      // Rethrowing carries a runner's exception out of io.run_for and fails the test instead of
      // losing it.
      if (e) std::rethrow_exception(e);
    });
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.path);
    return out;
  }
};

TEST_F(SceneRunner, StopDuringAStayEndsWithinATickAndRunsNoExitFile) {
  // The stay of 10 seconds is far longer than the run limit, so the runner can end in time only by
  // looking at the flag during the stay.
  SceneDef def{"test", "a", {{"a", state("a", 10.0f, {to("a")})}}};
  spawn(def);
  asio::co_spawn(io, stop_after(&io, stop, 150ms), asio::detached);
  io.run_for(3s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.enter"}));
  // The flag goes up at 150 ms, which leaves 250 ms for the runner to notice it.
  EXPECT_LT(finished - started, 400ms);
  EXPECT_EQ(current->get(), "a");
}

TEST_F(SceneRunner, StopDuringATransitionWaitLetsTheWaitFinishAndEntersNothing) {
  // With a stay of 0 the runner leaves "a" at once and is in the 0.5 s wait towards "b" when the
  // flag goes up at 200 ms.
  SceneDef def{"test", "a", {{"a", state("a", 0.0f, {to("b", 0.5f)})}, {"b", state("b", 1.0f)}}};
  spawn(def);
  asio::co_spawn(io, stop_after(&io, stop, 200ms), asio::detached);
  io.run_for(3s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.enter", "a.exit"}));
  // The whole wait of 500 ms must pass, less 20 ms of slack for the clock.
  EXPECT_GE(finished - started, 480ms);
  EXPECT_EQ(current->get(), "b");  // the target shows, its enter never ran
}

TEST_F(SceneRunner, AMissingStateEndsTheRunner) {
  // The start state is not in the map. Its name is still shown, but no file is run for it.
  SceneDef def{"test", "nowhere", {{"a", state("a", 0.0f)}}};
  spawn(def);
  io.run_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(current->get(), "nowhere");

  // Reached through a transition: after the wait the runner ends, showing the name.
  calls.clear();
  ended = false;
  // The first run used up all the work and left the loop stopped. Without a restart the next
  // run_for would return at once.
  io.restart();
  SceneDef via{"test", "a", {{"a", state("a", 0.0f, {to("gone", 0.1f)})}}};
  spawn(via);
  io.run_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.enter", "a.exit"}));
  EXPECT_EQ(current->get(), "gone");
}

TEST_F(SceneRunner, StopBeforeTheFirstLookRunsNoFile) {
  // The flag is already up when the runner starts, so even the first enter file is skipped, though
  // the state's name is shown.
  stop->store(true);
  spawn(SceneDef{"test", "a", {{"a", state("a", 1.0f)}}});
  io.run_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(current->get(), "a");
}

TEST_F(SceneRunner, AStopRaisedWhileTheEnterFileRunsEndsTheRunnerThere) {
  // The scene is stopped while its first enter file runs: nothing else of
  // it runs, neither its exit file nor another state.
  SceneDef def{"test", "a", {{"a", state("a", 0.0f, {to("b")})}, {"b", state("b", 0.0f)}}};
  SceneRunnerEnv env;
  env.engine = engine;
  env.run_file = [this](std::string p, StopFlag flag) -> asio::awaitable<Result<std::vector<std::string>>> {
    calls.push_back({p, Clock::now()});
    // This raises the flag handed over by the runner, before the enter file reports success, so
    // the runner must look at it again on return.
    flag->store(true);
    co_return std::vector<std::string>{};
  };
  asio::co_spawn(io, run_scene("test", std::move(def), env, current, stop),
                 [this](std::exception_ptr) { ended = true; });
  io.run_for(1s);
  EXPECT_TRUE(ended);
  EXPECT_EQ(paths(), (std::vector<std::string>{"a.enter"}));
}

// A command file of three commands whose first one raises the stop flag.
StopFlag g_stored_stop;
int g_stored_runs = 0;
asio::awaitable<std::string> stored_run_raising_stop(TrackContextHandle, Command c, std::optional<CommandOrigin>,
                                                     RequestContext) {
  ++g_stored_runs;
  if (g_stored_stop) g_stored_stop->store(true);
  co_return "OK: " + c.action;
}
// Ignores the file name, so no file has to exist for the test.
Result<std::vector<Command>> stored_three_commands(const std::string&) {
  std::vector<Command> list(3);
  for (auto& c : list) c.action = "list";
  return list;
}

TEST_F(SceneRunner, AStoredFileStartsNoCommandOnceItsStopFlagIsRaised) {
  StoredCommands commands;
  commands.run = stored_run_raising_stop;
  commands.read_file = stored_three_commands;
  // With a flag, the first command raises it and the other two are not started: one run, one
  // reply. Without one, all three run.
  for (const bool with_flag : {true, false}) {
    g_stored_runs = 0;
    g_stored_stop = with_flag ? std::make_shared<std::atomic<bool>>(false) : nullptr;
    // Stays empty if the coroutine does not finish, which the assertion below tells apart from an
    // error result.
    std::optional<Result<std::vector<std::string>>> replies;
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          replies = co_await run_stored_file(engine, commands, "f", RequestContext{}, std::nullopt, g_stored_stop);
        },
        asio::detached);
    io.run_for(2s);
    // Being stopped part way counts as success with fewer replies, not as an error.
    ASSERT_TRUE(replies && replies->ok()) << with_flag;
    EXPECT_EQ(g_stored_runs, with_flag ? 1 : 3);
    EXPECT_EQ((*replies)->size(), with_flag ? 1u : 3u);
  }
  g_stored_stop.reset();
}

// Goes back through the loop's queue 200 times before raising the flag, so it gets there only if
// other tasks leave it room.
asio::awaitable<void> count_turns(asio::io_context* io, int* turns, StopFlag stop) {
  for (; *turns < 200; ++*turns) co_await asio::post(*io, asio::use_awaitable);
  stop->store(true);
}

TEST_F(SceneRunner, AStayOfZeroWithNoOpenTransitionStarvesNothing) {
  SceneState s;
  s.name = "a";
  s.min_time = s.max_time = 0.0f;  // no files, no transitions: nothing in the round awaits
  // If the runner did not yield between rounds, this one-thread loop would not reach the counter,
  // the flag would stay down and run_for could not return.
  spawn(SceneDef{"test", "a", {{"a", s}}});
  int turns = 0;
  asio::co_spawn(io, count_turns(&io, &turns, stop), asio::detached);
  io.run_for(3s);
  EXPECT_EQ(turns, 200);
  EXPECT_TRUE(ended);
}

TEST_F(SceneRunner, ClosedStateIsLeftAndEnteredAgain) {
  SceneTransition closed = to("b");
  // No track is playing, so this condition is false. The weight of 100 must not matter, as closed
  // transitions take no part in the draw.
  closed.condition = TrackActive{"amb"};
  closed.weight = 100.0f;
  spawn(SceneDef{"test", "a", {{"a", state("a", 0.05f, {closed})}, {"b", state("b", 1.0f)}}});
  asio::co_spawn(io, stop_after(&io, stop, 180ms), asio::detached);
  io.run_for(2s);
  ASSERT_TRUE(ended);
  // Stays of 50 ms give about three rounds before the stop at 180 ms; four calls, or two full
  // rounds, are enough for slow machines.
  ASSERT_GE(calls.size(), 4u);
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].path, i % 2 ? "a.exit" : "a.enter");
  EXPECT_EQ(current->get(), "a");
}

TEST(SceneChoice, WeightsAreDrawnInProportion) {
  // The fixed seed makes the draws the same on each run.
  std::mt19937_64 rng(7);
  SceneTransition one, three;
  one.weight = 1.0f;
  three.weight = 3.0f;
  const std::vector<SceneTransition> open{one, three};
  int second = 0;
  const int n = 8000;
  // The result is an index, so this counts how often the second entry, with 3 of the 4 weight
  // units, was taken. The share should be near 0.75.
  for (int i = 0; i < n; ++i) second += choose_transition(open, rng) == 1;
  EXPECT_NEAR(static_cast<double>(second) / n, 0.75, 0.03);

  SceneTransition zero;
  zero.weight = 0.0f;
  // With no weight to share out, the first entry is chosen.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(choose_transition({zero, zero, zero}, rng), 0u);
  // A weight of 0 beside a positive one is never taken.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(choose_transition({zero, one}, rng), 1u);

  // Near the 32-bit limit the total overflows a 32-bit sum; both are still drawn.
  SceneTransition huge;
  // Twice 3.0e38 is 6.0e38, above the float limit of about 3.4e38. An infinite total would spoil
  // the even split, which should give about 200 of 400.
  huge.weight = 3.0e38f;
  int last = 0;
  for (int i = 0; i < 400; ++i) last += choose_transition({huge, huge}, rng) == 1;
  EXPECT_GT(last, 100);
  EXPECT_LT(last, 300);
}

TEST_F(ScenesTest, ConditionsLookAtTrackNamesAndPeaks) {
  add_track("amb_wind");
  // The other name has "amb" at its end, and its peak gives the meter conditions an exact value to
  // compare with.
  add_track("wind_amb").peak->store(0.5f);
  const auto& tracks = engine->tracks.track_map;
  EXPECT_TRUE(condition_holds(TrackActive{"amb"}, tracks));
  EXPECT_FALSE(condition_holds(TrackActive{"windy"}, tracks));
  // An empty prefix matches any name, but there must be a track: the empty map at the end gives
  // false.
  EXPECT_TRUE(condition_holds(TrackActive{""}, tracks));
  // Both comparisons are strict, so a peak equal to the threshold meets neither.
  EXPECT_FALSE(condition_holds(MeterAbove{"wind_amb", 0.5f}, tracks));
  EXPECT_FALSE(condition_holds(MeterBelow{"wind_amb", 0.5f}, tracks));
  EXPECT_TRUE(condition_holds(MeterAbove{"wind_amb", 0.4f}, tracks));
  EXPECT_TRUE(condition_holds(MeterBelow{"wind_amb", 0.6f}, tracks));
  // A track that is not there does not count as quiet, so even the below condition fails.
  EXPECT_FALSE(condition_holds(MeterBelow{"absent", 0.6f}, tracks));
  EXPECT_TRUE(condition_holds(Always{}, tracks));
  RwCell<TrackMap> empty;
  EXPECT_FALSE(condition_holds(TrackActive{""}, empty));
}

}  // namespace
}  // namespace velmora::testing
