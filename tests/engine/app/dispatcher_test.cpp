// The action registry, load options, the unknown-action reply, the log switch
// rows, handle_command's debug line and nesting limit, and handle_command_now
// (the road for rows that answer at once) agreeing with it.
#include "engine/app/dispatcher.hpp"

#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "base/duration.hpp"
#include "engine/app/action_registry.hpp"
#include "engine/app/handle_command.hpp"
#include "engine/app/logs.hpp"
#include "support/dispatch_once.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using test::make_engine;
using test::read_lines;
using test::run_sync;
using test::TempDir;

std::string dispatch(Command cmd, const EngineHandle& engine) {
  RequestContext ctx;
  ctx.depth = 1;
  return run_sync(dispatch_command(cmd, std::nullopt, engine, ctx));
}

std::string handle(Command cmd, const EngineHandle& engine, unsigned outer_depth = 0) {
  RequestContext outer;
  outer.depth = outer_depth;
  return run_sync(handle_command(cmd, std::nullopt, engine, outer));
}

Command action(std::string name) {
  Command c;
  c.action = std::move(name);
  return c;
}

// ------------------------------------------------------------ the registry

TEST(ActionNames, TheListIsSortedUniqueAndComplete) {
  ASSERT_EQ(kActionNameCount, 143u);
  for (std::size_t i = 1; i < kActionNameCount; ++i) EXPECT_LT(kActionNameList[i - 1], kActionNameList[i]);
  for (std::size_t i = 0; i < kActionNameCount; ++i)
    EXPECT_EQ(action_name_index(kActionNameList[i]), std::optional<std::size_t>(i)) << kActionNameList[i];
}

TEST(ActionRegistry, EveryRegisteredNameIsListedAndFoundExactly) {
  const ActionRegistry& registry = engine_actions();
  const auto names = registry.names();
  EXPECT_FALSE(names.empty());
  for (std::string_view name : names) {
    EXPECT_TRUE(action_name_index(name).has_value()) << name;
    const RegisteredAction* e = registry.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->name, name);
    EXPECT_NE(e->handler, nullptr) << name;
  }
}

// Every feature's table goes in (none holds a name off the list, none a name
// another already holds), and a second registration of a name is refused.
TEST(ActionRegistry, NoNameIsRegisteredTwice) {
  auto built = build_engine_actions();
  ASSERT_TRUE(built.ok()) << built.error();
  EXPECT_EQ(built->names(), engine_actions().names());

  ActionRegistry twice;
  auto noop = [](int&, RowArgs&) { return std::string("OK"); };
  auto make = [](const EngineHandle&) { return 0; };
  const ActionRow<int> rows[] = {{"list", +noop}, {"list", +noop}};
  auto first = twice.add_table(std::span<const ActionRow<int>>(rows, 1), +make);
  EXPECT_TRUE(first.ok());
  auto second = twice.add_table(std::span<const ActionRow<int>>(rows + 1, 1), +make);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "action 'list' is registered twice");
  EXPECT_EQ(twice.names(), std::vector<std::string_view>{"list"});
}

TEST(ActionRegistry, RefusesNamesOffTheList) {
  ActionRegistry r;
  auto noop = [](int&, RowArgs&) { return std::string("OK"); };
  auto make = [](const EngineHandle&) { return 0; };
  for (const char* name : {"", "Play", "play ", "no_such_action"}) {
    const ActionRow<int> rows[] = {{name, +noop}};
    auto added = r.add_table(std::span<const ActionRow<int>>(rows), +make);
    ASSERT_FALSE(added.ok()) << name;
    EXPECT_EQ(added.error(), "action '" + std::string(name) + "' is not on the list of action names");
  }
  EXPECT_TRUE(r.names().empty());
}

TEST(ActionRegistry, UnknownNames) {
  const std::string unknown[] = {
      "",
      "Play",
      " play",
      "play ",
      "PLAY",
      "pla",
      "playx",
      "pl",
      "p",
      "play\n",
      "play\r",
      std::string("play\0", 5),
      "st",
      "stat",
      "statu",
      "volume_al",
      "debug-on",
      "Debug_on",
      "analyze_loudnessX",
      "speech_native_stopp",
      std::string(19, 'z'),
      std::string(20, 'a'),
      std::string(1000, 'p'),
      "aaa",
      "zzz",
      "\xc3\xa9tat",
  };
  for (const auto& name : unknown) EXPECT_EQ(engine_actions().find(name), nullptr) << testing::PrintToString(name);
}

// Every listed name has a handler: none answers like an unknown one.
TEST(ActionRegistry, EveryListedActionIsRegistered) {
  for (std::string_view name : kActionNameList) EXPECT_NE(engine_actions().find(name), nullptr) << name;
  EXPECT_EQ(engine_actions().names().size(), kActionNameCount);
}

TEST(ActionRegistry, AliasesShareOneHandler) {
  const std::pair<const char*, const char*> aliases[] = {
      {"bgm", "background"},
      {"speak", "speech"},
      {"speak_native", "speech_native"},
      {"speak_list", "speech_list"},
      {"speak_stop", "speech_stop"},
      {"speak_kill", "speech_kill"},
      {"banks", "list_banks"},
      {"soundfonts", "list_soundfonts"},
      {"load_soundfont", "soundfont_load"},
      {"scene", "scene_start"},
      {"scenes", "scene_list"},
      {"stop_object", "object_stop"},
      {"timeresume", "time_resume"},
      {"effect_off", "effect_remove"},
      {"vst3_set", "vst3_param"},
      {"hrir", "hrir_profile"},
      {"occlusion_list", "occlusion_zones"},
      {"unload_bank", "unload_banks"},
      {"render", "render_mix"},
      {"input_start", "input_record"},
      {"analyze_loudness", "analyze_lufs"},
  };
  for (auto [a, b] : aliases) {
    ASSERT_TRUE(action_name_index(a)) << a;
    ASSERT_TRUE(action_name_index(b)) << b;
    const RegisteredAction* ea = engine_actions().find(a);
    const RegisteredAction* eb = engine_actions().find(b);
    ASSERT_EQ(ea == nullptr, eb == nullptr) << a << " and " << b << " are built together";
    if (ea) {
      EXPECT_EQ(ea->handler, eb->handler) << a << " and " << b << " must reach the same handler";
      EXPECT_EQ(ea->flags, eb->flags) << a << " and " << b;
    }
  }
}

// Every row built today keeps the yt-dlp override check; the pool and the
// load options are asked for by the rows that need them.
TEST(ActionRegistry, RowFlags) {
  for (std::string_view name : engine_actions().names())
    EXPECT_TRUE(engine_actions().find(name)->flags & kChecksYtdlpOverrides) << name;
  for (const char* name : {"vwav_info", "input_stop", "debug_on", "error_log_on", "tap_playback"})
    EXPECT_TRUE(engine_actions().find(name)->flags & kRunsOnBlockingPool) << name;
  // Writers run on the write pool, apart from loads.
  for (const char* name : {"tap", "dump_bank_paths"}) {
    EXPECT_TRUE(engine_actions().find(name)->flags & kRunsOnWritePool) << name;
    EXPECT_FALSE(engine_actions().find(name)->flags & kRunsOnBlockingPool) << name;
  }
  for (const char* name : {"play", "loop"})
    EXPECT_TRUE(engine_actions().find(name)->flags & kHonoursLoadOptions) << name;
  for (const char* name : {"list", "stop", "cache_pin", "warm_cache"})
    EXPECT_FALSE(engine_actions().find(name)->flags & (kRunsOnBlockingPool | kRunsOnWritePool | kHonoursLoadOptions))
        << name;
}

TEST(ActionRegistry, LogSwitchRowsAreWired) {
  for (const char* name :
       {"debug_on", "debug_off", "error_log_on", "error_log_off", "vwav_debug_on", "vwav_debug_off"}) {
    EXPECT_NE(engine_actions().find(name), nullptr) << name;
  }
}

// ------------------------------------------------------------ load options

TEST(LoadOptions, PriorityTexts) {
  struct Case {
    const char* text;
    bool priority;
  } cases[] = {
      {"1", true},     {"pri", true},     {"PRI", true},    {"Pri", true},    {"pRi", true},
      {"high", true},  {"HIGH", true},    {"High", true},   {"hIgH", true},   {"0", false},
      {"true", false}, {"", false},       {"hig", false},   {"highh", false}, {"pr", false},
      {"prio", false}, {" 1", false},     {"1 ", false},    {"11", false},    {"01", false},
      {"yes", false},  {"high\n", false}, {" high", false}, {"low", false},   {"h\xc4\xb0gh", false},
  };
  auto engine = make_engine();
  for (auto& c : cases) {
    EXPECT_EQ(is_priority_text(c.text), c.priority) << "'" << c.text << "'";
    Command cmd = action("play");
    cmd.priority = std::string(c.text);
    EXPECT_EQ(command_load_options(engine->loading.load_timeout, cmd).priority, c.priority) << "'" << c.text << "'";
  }
  EXPECT_FALSE(command_load_options(engine->loading.load_timeout, action("play")).priority);
}

TEST(LoadOptions, TimeoutTable) {
  using std::chrono::nanoseconds;
  const nanoseconds engine_timeout = std::chrono::milliseconds(5000);
  struct Case {
    std::optional<std::uint64_t> ms;
    nanoseconds expected;
  } cases[] = {
      {std::nullopt, engine_timeout},
      {0, nanoseconds(0)},
      {1, std::chrono::milliseconds(1)},
      {1500, std::chrono::milliseconds(1500)},
      {std::numeric_limits<std::uint64_t>::max(), millis_to_duration(std::numeric_limits<std::uint64_t>::max())},
  };
  for (auto& c : cases) {
    Command cmd = action("play");
    cmd.load_timeout_ms = c.ms;
    auto o = command_load_options(engine_timeout, cmd);
    EXPECT_EQ(o.timeout, c.expected) << (c.ms ? std::to_string(*c.ms) : "absent");
    EXPECT_GE(o.timeout.count(), 0);
  }
}

TEST(LoadOptions, StreamFlag) {
  const std::pair<std::optional<bool>, bool> cases[] = {{std::nullopt, false}, {false, false}, {true, true}};
  for (auto [flag, expected] : cases) {
    Command cmd = action("play");
    cmd.stream = flag;
    EXPECT_EQ(command_load_options(std::chrono::seconds(1), cmd).stream, expected);
  }
}

// -------------------------------------------------------------- dispatching

TEST(Dispatch, UnknownActionAnswersWithTheTextAsReceived) {
  auto engine = make_engine();
  for (std::string name : {"", "Play", " play", "play ", "no_such_action", "tab\there", "quote'd", "caf\xc3\xa9"}) {
    EXPECT_EQ(dispatch(action(name), engine), "Error: unknown action '" + name + "'") << testing::PrintToString(name);
  }
}

TEST(Dispatch, UnknownActionCausesNoSideEffect) {
  TempDir dir;
  auto engine = make_engine();
  Command cmd = action("Debug_on");
  cmd.file = (dir / "never.log").string();
  EXPECT_EQ(dispatch(cmd, engine), "Error: unknown action 'Debug_on'");
  EXPECT_FALSE(engine->log.debug_enabled->get());
  EXPECT_FALSE(test::file_exists(dir / "never.log"));
}

TEST(Dispatch, LogSwitchRowsUseFileOrTheDefaultPath) {
  TempDir dir;
  auto engine = make_engine();
  auto dpath = (dir / "d.log").string(), epath = (dir / "e.log").string();
  Command on = action("debug_on");
  on.file = dpath;
  EXPECT_EQ(dispatch(on, engine), "OK: debug logging enabled, writing to '" + dpath + "'");
  Command eon = action("error_log_on");
  eon.file = epath;
  EXPECT_EQ(dispatch(eon, engine), "OK: error logging enabled, writing to '" + epath + "'");
  EXPECT_EQ(dispatch(action("debug_off"), engine), "OK: debug logging disabled");
  EXPECT_EQ(dispatch(action("error_log_off"), engine), "OK: error logging disabled");
  EXPECT_EQ(dispatch(action("vwav_debug_on"), engine), "OK: vwav debug on");
  EXPECT_TRUE(engine->loading.vwav_debug.get());
  EXPECT_EQ(dispatch(action("vwav_debug_off"), engine), "OK: vwav debug off");
  EXPECT_FALSE(engine->loading.vwav_debug.get());

  // Without `file` the default paths are chosen; switched off again at once.
  const velmora::test::FileIfNew debug_written(kDefaultDebugLogPath), error_written(kDefaultErrorLogPath);
  EXPECT_EQ(dispatch(action("debug_on"), engine),
            std::string("OK: debug logging enabled, writing to '") + kDefaultDebugLogPath + "'");
  EXPECT_EQ(engine->log.debug_path->get(), std::optional<std::string>(kDefaultDebugLogPath));
  dispatch(action("debug_off"), engine);
  EXPECT_EQ(dispatch(action("error_log_on"), engine),
            std::string("OK: error logging enabled, writing to '") + kDefaultErrorLogPath + "'");
  EXPECT_EQ(engine->log.error_path->get(), std::optional<std::string>(kDefaultErrorLogPath));
  dispatch(action("error_log_off"), engine);

  // An empty `file` is used unchanged.
  Command empty = action("debug_on");
  empty.file = std::string("");
  EXPECT_EQ(dispatch(empty, engine), "OK: debug logging enabled, writing to ''");
  dispatch(action("debug_off"), engine);
}

TEST(HandleCommand, DebugLineShowsTheFiveFields) {
  TempDir dir;
  auto engine = make_engine();
  auto path = (dir / "d.log").string();
  cmd_debug_on(path, engine->log);

  Command bare = action("scene_list");
  EXPECT_EQ(handle(bare, engine), "No scenes running");
  Command full = action("vwav_debug_on");
  full.name = "door \"left\"";
  full.file = "sounds/door.wav";
  full.volume = 0.5f;
  full.pan = -1.0f;
  full.pitch = 1e-5f;
  EXPECT_EQ(handle(full, engine), "OK: vwav debug on");
  // An action that needs neither an output nor a load, so only the logging is seen.
  Command masked = action("stop");
  masked.file = "https://bob:hunter2@example.com/x.mp3";
  handle(masked, engine);

  auto lines = read_lines(path);
  // The stop handler logs a further line after these four.
  ASSERT_GE(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
  auto msg = [&](std::size_t i) { return lines[i].substr(lines[i].find("] ") + 2); };
  EXPECT_EQ(msg(1), "handle_command: action='scene_list', name=None, file=None, volume=None, pan=None, pitch=None");
  EXPECT_EQ(msg(2),
            "handle_command: action='vwav_debug_on', name=Some(\"door \\\"left\\\"\"), "
            "file=Some(\"sounds/door.wav\"), volume=Some(0.5), pan=Some(-1.0), pitch=Some(1e-5)");
  EXPECT_EQ(msg(3).find("hunter2"), std::string::npos) << msg(3);
  EXPECT_NE(msg(3).find("file=Some(\"https://***@example.com/x.mp3\")"), std::string::npos) << msg(3);
}

TEST(HandleCommand, NestingLimit) {
  auto engine = make_engine();
  struct Case {
    unsigned outer_depth;
    bool answered;
  } cases[] = {{0, true}, {1, true}, {30, true}, {31, true}, {32, false}, {33, false}, {1000, false}};
  for (auto& c : cases) {
    std::string reply = handle(action("vwav_debug_on"), engine, c.outer_depth);
    if (c.answered)
      EXPECT_EQ(reply, "OK: vwav debug on") << "outer depth " << c.outer_depth;
    else
      EXPECT_EQ(reply, "Error: command nesting too deep (limit 32)") << "outer depth " << c.outer_depth;
  }
}

// handle_command_now answers exactly the commands whose row runs at once, each
// as handle_command does (rules and nesting limit included), and leaves every
// other command untouched (not even its debug line) for handle_command.
TEST(HandleCommandNow, AnswersRowsThatRunAtOnceAsHandleCommandDoes) {
  TempDir dir;
  auto engine = make_engine();
  auto path = (dir / "d.log").string();
  cmd_debug_on(path, engine->log);
  auto now = [&](Command cmd, unsigned outer_depth = 0) {
    RequestContext outer;
    outer.depth = outer_depth;
    return handle_command_now(cmd, std::nullopt, engine, outer);
  };

  // On a pool, awaiting, or not registered: none, and nothing logged.
  const auto lines_before = read_lines(path).size();
  for (const char* name : {"vwav_info", "tap", "play", "nonexistent"}) EXPECT_EQ(now(action(name)), std::nullopt) << name;
  EXPECT_EQ(read_lines(path).size(), lines_before);

  Command nan_gain = action("bus_gain");
  nan_gain.name = "music";
  nan_gain.volume = std::numeric_limits<float>::quiet_NaN();
  Command gain = nan_gain;
  gain.volume = 0.5f;
  for (const Command& c : {action("vwav_debug_on"), action("scene_list"), action("list"), nan_gain, gain}) {
    const auto reply = now(c);
    ASSERT_TRUE(reply.has_value()) << c.action;
    EXPECT_EQ(*reply, handle(c, engine)) << c.action;
  }
  EXPECT_EQ(now(nan_gain), std::optional<std::string>("Error: volume must be a finite number"));
  EXPECT_EQ(now(action("vwav_debug_on"), 31), std::optional<std::string>("OK: vwav debug on"));
  EXPECT_EQ(now(action("vwav_debug_on"), 32), std::optional<std::string>("Error: command nesting too deep (limit 32)"));
  // Its debug line is handle_command's.
  const auto lines = read_lines(path);
  ASSERT_GT(lines.size(), lines_before);
  EXPECT_NE(lines[lines_before].find("handle_command: action='vwav_debug_on', name=None"), std::string::npos)
      << lines[lines_before];
}

}  // namespace
}  // namespace velmora
