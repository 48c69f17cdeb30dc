// LFO, tremolo, repeat delay, automation, ducking and tie requests through
// the dispatcher: their replies and what they leave in the tracks' slots.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>

#include <asio.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/app/dispatcher.hpp"
#include "engine/protocol/command_reader.hpp"
#include "engine/sequencing/lfo_tremolo.hpp"
#include "engine/sequencing/mod_presets.hpp"
#include "engine/sequencing/ties.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Sends JSON requests through the real command reader and dispatcher to an engine without running
// voices, then compares the reply text and the values left in the tracks' slots. Each request runs
// to completion on its own event loop, so its effects can be read as soon as the reply is there.
// Tracks from add share their slots with the engine's map, which lets a test look at or reset what
// a command stored. Preset and automation files are written to a temporary directory that is the
// working directory during the test. Separate tests further down check the tie status line and the
// LFO phase origin directly with chosen times.
class ModulationCommands : public ::testing::Test {
 protected:
  EngineHandle engine = std::make_shared<Engine>(1, std::chrono::seconds(5), 1 << 20);
  test::TempDir tmp{"velmora-mod"};
  fs::path dir = tmp.path();
  // Read while the members are built, before the constructor's body changes the directory, so it
  // holds the place to return to.
  fs::path old_cwd = fs::current_path();

  ModulationCommands() { fs::current_path(dir); }
  // The body runs before the members are destroyed, so the process has left the temporary
  // directory by the time tmp goes.
  ~ModulationCommands() override { fs::current_path(old_cwd); }

  // Parses one request, dispatches it and waits for the reply. A request the reader refuses gives
  // a marked text instead, which cannot be mistaken for a handler's own error.
  std::string request(const std::string& json) {
    auto cmd = command_from_value(nlohmann::json::parse(json));
    if (!cmd) return "<bad request: " + cmd.error() + ">";
    RequestContext ctx;
    ctx.depth = 1;
    asio::io_context io;
    std::string reply;
    asio::co_spawn(io, dispatch_command(cmd.value(), std::nullopt, engine, ctx),
                   [&](std::exception_ptr e, std::string r) {
                     // An exception in a handler leaves through io.run and fails the test, rather
                     // than looking like an empty reply.
                     if (e) std::rethrow_exception(e);
                     reply = std::move(r);
                   });
    io.run();
    return reply;
  }
  // Puts a copy of the track into the map and returns the other one. The slots are held by pointer
  // and shared by both copies, so a value stored by a command is visible through the returned
  // track.
  Track add(const std::string& name) {
    Track t;
    t.name->set(name);
    t.name_copy->set(name);
    engine->tracks.track_map.write([&](TrackMap& m) { m.insert_or_assign(name, t); });
    return t;
  }
  void write(const std::string& path, const std::string& text) {
    // A bare file name has an empty parent path, which is no directory to create, so "." takes its
    // place.
    fs::create_directories(fs::path(path).parent_path().empty() ? "." : fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
};

TEST_F(ModulationCommands, RepliesAndTargetErrors) {
  // One plain name and two that share a prefix, so requests can go to a single track or to the
  // pattern "pad*".
  add("a");
  add("pad1");
  add("pad2");
  struct Case {
    const char* request;
    const char* reply;
  };
  // The rows also fix the order of checks: an unknown track is reported before a bad parameter,
  // and a missing bus before a missing track. 1e39 is valid JSON but too large for a float, so it
  // arrives as infinite and is refused. Tremolo values are clamped, depth 1.5 to 1.00 and speed 0
  // to 0.01, while a negative repeat delay and odd ducking values are kept. The wording follows
  // the pattern, not the count: "pad1*" matches one track and still says multiple.
  const Case cases[] = {
      {R"({"action":"lfo","name":"a","param":"vol"})", "OK: LFO set for 'vol' on 'a'"},
      {R"({"action":"lfo","name":"pad*","param":"pan"})", "OK: LFO set for 2 tracks"},
      {R"({"action":"lfo","name":"x","param":"bogus"})", "Error: 'x' not found"},
      {R"({"action":"lfo","name":"x*","param":"pan"})", "Error: no tracks match 'x*'"},
      {R"({"action":"lfo","name":"a","param":"Pitch"})", "Error: invalid LFO param 'Pitch'"},
      {R"({"action":"lfo","name":"a","param":"pan","speed":1e39})",
       "Error: LFO speed, min and max must be finite numbers"},
      {R"({"action":"lfo_off","name":"a"})", "Error: invalid LFO param ''"},
      {R"({"action":"lfo_off","name":"a","param":"amp"})", "OK: LFO stopped for 'amp' on 'a'"},
      {R"({"action":"lfo_off","name":"pad*","param":"pan"})", "OK: LFO stopped for 2 tracks"},
      {R"({"action":"tremolo","name":"a"})", "OK: tremolo set for 'a' (depth=0.50, speed=5.00Hz)"},
      {R"({"action":"tremolo","name":"a","depth":1.5,"speed":0})",
       "OK: tremolo set for 'a' (depth=1.00, speed=0.01Hz)"},
      {R"({"action":"tremolo","name":"pad*","depth":0.25,"speed":2})",
       "OK: tremolo set for 2 tracks (depth=0.25, speed=2.00Hz)"},
      {R"({"action":"tremolo","name":"a","depth":1e39})", "Error: depth must be a finite number"},
      {R"({"action":"tremolo","name":"a","speed":-1e39})", "Error: speed must be a finite number"},
      {R"({"action":"tremolo_off","name":"a"})", "OK: tremolo stopped for 'a'"},
      {R"({"action":"tremolo_off","name":"pad*"})", "OK: tremolo stopped for 2 tracks"},
      {R"({"action":"repeat_delay","name":"a"})", "OK: repeat_delay=0.50s for 'a'"},
      {R"({"action":"repeat_delay","name":"a","repeat_delay":-2})", "OK: repeat_delay=-2.00s for 'a'"},
      {R"({"action":"repeat_delay","name":"pad1*","repeat_delay":1})", "OK: repeat_delay set for multiple tracks"},
      {R"({"action":"duck","name":"a"})", "Error: bus name is required"},
      {R"({"action":"duck"})", "Error: bus name is required"},
      {R"({"action":"duck","name":"nope","sidechain_bus":"made"})", "Error: 'nope' not found"},
      {R"({"action":"duck","name":"a","sidechain_bus":"fx"})",
       "OK: 'a' ducked by 'fx' (thr=0.10, ratio=2.00, max_gain=0.25)"},
      {R"({"action":"duck","name":"pad*","sidechain_bus":"fx","sidechain_threshold":2,"sidechain_ratio":-1})",
       "OK: ducking 2 track(s) from bus 'fx' (thr=2.00, ratio=-1.00, max_gain=0.25)"},
      {R"({"action":"duck","name":"a","sidechain_bus":"fx","sidechain_attack":1e39})",
       "Error: sidechain_attack must be a finite number"},
      {R"({"action":"duck","name":"a","sidechain_bus":"fx","sidechain_max_reduction":-1e39})",
       "Error: sidechain_max_reduction must be a finite number"},
      {R"({"action":"duck_off","name":"a"})", "OK: ducking cleared for 'a'"},
      {R"({"action":"duck_off","name":"pad*"})", "OK: ducking cleared for 2 track(s)"},
      {R"({"action":"sidechain_send","name":"a"})", "Error: bus name is required"},
      {R"({"action":"sidechain_send","name":"a","sidechain_bus":"fx"})", "OK: 'a' now sends to 'fx'"},
      {R"({"action":"sidechain_send","name":"pad*","sidechain_bus":"fx"})",
       "OK: sending 2 track(s) to sidechain bus 'fx'"},
  };
  // All rows share one engine, so what an earlier row stored is still there for the later ones.
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // The refused duck changed nothing; the failed one left its level cell.
  EXPECT_TRUE(engine->dsp.sidechain_levels.read([](const SidechainMap& m) { return m.count("made") == 1; }));
}

TEST_F(ModulationCommands, LfoSlotsAndTheEnvelopeTheyEmpty) {
  Track t = add("a");
  // The same envelope goes into both slots, so the checks below can tell which of them a command
  // emptied.
  const AutomationEnvelope env = make_automation_envelope({{0, 1}}, Instant{}, false, false);
  t.volume_automation->set(env);
  t.pitch_automation->set(env);
  ASSERT_EQ(request(R"({"action":"lfo","name":"a","param":"amp","shape":"square","min":0.2,"max":0.6,"speed":3})"),
            "OK: LFO set for 'amp' on 'a'");
  // "amp" is another name for the volume parameter: its LFO lands in the volume slot.
  auto lfo = t.volume_lfo->load();
  ASSERT_TRUE(lfo);
  EXPECT_EQ(lfo->shape, LfoShape::Square);
  EXPECT_EQ(lfo->speed, 3.0f);
  EXPECT_EQ(lfo->min, 0.2f);
  EXPECT_EQ(lfo->max, 0.6f);
  // Volume LFO values are used as plain numbers, while those for pitch are marked as semitones
  // further down.
  EXPECT_FALSE(lfo->semitones);
  // An LFO and an envelope do not drive one parameter together: setting the LFO removes the volume
  // envelope and leaves the pitch one.
  EXPECT_FALSE(t.volume_automation->get().has_value());
  EXPECT_TRUE(t.pitch_automation->get().has_value());
  ASSERT_EQ(request(R"({"action":"lfo","name":"a","param":"pitch"})"), "OK: LFO set for 'pitch' on 'a'");
  EXPECT_TRUE(t.pitch_lfo->load()->semitones);
  EXPECT_FALSE(t.pitch_automation->get().has_value());
  // An envelope empties the LFO of its parameter only.
  write("env.json", "[[0,0],[2,1]]");
  // The length in the reply is the time of the last point, here 2 seconds.
  ASSERT_EQ(request(R"({"action":"automation","name":"a","param":"pitch","automation_file":"env.json"})"),
            "OK: automation loaded for 'pitch' on 'a' (2 points, 2.00s)");
  EXPECT_FALSE(t.pitch_lfo->load().has_value());
  EXPECT_TRUE(t.volume_lfo->load().has_value());
  ASSERT_EQ(request(R"({"action":"automation_off","name":"a","param":"pitch"})"),
            "OK: automation stopped for 'pitch' on 'a'");
  EXPECT_FALSE(t.pitch_automation->get().has_value());
  // Stopping an automation that is already gone gives the same reply, so callers need not check
  // first.
  EXPECT_EQ(request(R"({"action":"automation_off","name":"a","param":"pitch"})"),
            "OK: automation stopped for 'pitch' on 'a'");
}

TEST_F(ModulationCommands, LfoValuesResolveFromDefaultsPresetDivisionAndFields) {
  Track t = add("a");
  // The name "wob" exists in two folders with different values. Getting saw and 4 rather than
  // triangle and 9 shows which file was read.
  write("mod_presets/wob.json", R"({"shape":"saw","speed":4,"min":-0.5,"max":0.5})");
  write("lfo_presets/wob.json", R"({"shape":"triangle","speed":9})");
  // Both fields have the wrong type, a string for speed and a number for shape. They are skipped
  // and the defaults stay; the preset is not refused.
  write("lfo_presets/strspeed.json", R"({"speed":"3","shape":7})");
  write("lfo_presets/list.json", "[1,2]");
  // The value is valid JSON but too large for a float, so the finite check must also cover numbers
  // that come from a preset.
  write("lfo_presets/inf.json", R"({"max":1e39})");
  write("lfo_presets/broken.json", "{");
  struct Case {
    const char* fields;
    LfoShape shape;
    float speed, min, max;
  };
  // At 120 bpm a 1/2 division lasts 0.25 s: 4 cycles per second.
  const Case cases[] = {
      {"", LfoShape::Sine, 0.5f, -1.0f, 1.0f},
      {R"(,"lfo_preset":"wob")", LfoShape::Saw, 4.0f, -0.5f, 0.5f},
      {R"(,"lfo_preset":"wob","speed":2,"max":0.9)", LfoShape::Saw, 2.0f, -0.5f, 0.9f},
      {R"(,"lfo_preset":"strspeed")", LfoShape::Sine, 0.5f, -1.0f, 1.0f},
      {R"(,"lfo_div":"1/2")", LfoShape::Sine, 4.0f, -1.0f, 1.0f},
      {R"(,"lfo_div":"1/2","speed":3)", LfoShape::Sine, 3.0f, -1.0f, 1.0f},
      {R"(,"lfo_div":"1/0","lfo_preset":"wob")", LfoShape::Saw, 4.0f, -0.5f, 0.5f},
      {R"(,"lfo_div":"junk")", LfoShape::Sine, 0.5f, -1.0f, 1.0f},
      {R"(,"shape":"Square")", LfoShape::Sine, 0.5f, -1.0f, 1.0f},
  };
  for (const Case& c : cases) {
    // Each fields text brings its own leading comma, so the empty row still gives valid JSON.
    const std::string req = std::string(R"({"action":"lfo","name":"a","param":"pan")") + c.fields + "}";
    ASSERT_EQ(request(req), "OK: LFO set for 'pan' on 'a'") << req;
    const auto lfo = t.pan_lfo->load();
    EXPECT_EQ(lfo->shape, c.shape) << req;
    // The speed may come from a division, so it is compared with a small tolerance. The limits are
    // copied and must match exactly.
    EXPECT_FLOAT_EQ(lfo->speed, c.speed) << req;
    EXPECT_EQ(lfo->min, c.min) << req;
    EXPECT_EQ(lfo->max, c.max) << req;
  }
  const std::string path_of_list = "lfo_presets/list.json";
  const Case* none = nullptr;
  (void)none;
  struct Fail {
    const char* fields;
    std::string reply;
  };
  // A preset that cannot be found is named as the request gave it, while one that was found is
  // named by its path.
  const Fail fails[] = {
      {R"("lfo_preset":"nothing")", "Error: LFO preset 'nothing' not found"},
      {R"("lfo_preset":"lfo_presets/nothing.json")", "Error: LFO preset 'lfo_presets/nothing.json' not found"},
      {R"("lfo_preset":"list")", "Error: LFO preset 'lfo_presets/list.json' must be a JSON object"},
      {R"("lfo_preset":"inf")", "Error: LFO speed, min and max must be finite numbers"},
  };
  // The rows above left an LFO in this slot. Emptying it first lets the loop show that a refused
  // request stores nothing.
  t.pan_lfo->store(std::nullopt);
  for (const Fail& f : fails) {
    EXPECT_EQ(request(std::string(R"({"action":"lfo","name":"a","param":"pan",)") + f.fields + "}"), f.reply);
    EXPECT_FALSE(t.pan_lfo->load().has_value()) << f.fields;
  }
  // The parser's own text follows the prefix, so just the start of the reply is compared.
  EXPECT_EQ(request(R"({"action":"lfo","name":"a","param":"pan","lfo_preset":"broken"})")
                .rfind("Error parsing LFO preset 'lfo_presets/broken.json': ", 0),
            0u);
  // The name is that of a directory. It exists, so it counts as found, and the failure comes when
  // it is read.
  EXPECT_EQ(request(R"({"action":"lfo","name":"a","param":"pan","lfo_preset":"lfo_presets"})")
                .rfind("Error reading LFO preset 'lfo_presets': ", 0),
            0u);
}

TEST_F(ModulationCommands, PresetFolderOrder) {
  // "p" is in all three folders, "q" in two and "r" in one, so each name shows which folder wins
  // among those that are left.
  write("mod_presets/p.json", "{}");
  write("automation_presets/p.json", "{}");
  write("lfo_presets/p.json", "{}");
  write("automation_presets/q.json", "{}");
  write("lfo_presets/q.json", "{}");
  write("lfo_presets/r.json", "{}");
  write("plain", "{}");
  struct Case {
    const char* name;
    std::optional<std::string> path;
  };
  // Names are given without ".json" for the folders, but an existing path such as "plain" or
  // "lfo_presets/r.json" is accepted as it stands. A directory is accepted too, since the lookup
  // tests for existence and not for a regular file.
  const Case cases[] = {
      {"p", "mod_presets/p.json"},    {"q", "automation_presets/q.json"},
      {"r", "lfo_presets/r.json"},    {"plain", "plain"},
      {"lfo_presets", "lfo_presets"}, {"s", std::nullopt},
      {"sub/p", std::nullopt},        {"lfo_presets/r.json", "lfo_presets/r.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(find_mod_preset(c.name), c.path) << c.name;
}

TEST_F(ModulationCommands, AutomationPointSourcesAndTheirErrors) {
  Track t = add("a");
  // Points may be objects or pairs, even mixed within one file.
  write("ok.json", R"([{"time":0,"value":0.2},[1.5,1.0]])");
  write("empty.json", "[]");
  // The second value does not fit a float. The error counts points from 1, so it must name point
  // 2.
  write("nan.json", "[[0,0],[1,1e39]]");
  write("bad.json", R"([{"value":1}])");
  write("automation_presets/bare.json", "[[0,1],[4,0]]");
  // A preset may be a bare list or an object with a "points" list; other keys such as "name" are
  // ignored.
  write("automation_presets/obj.json", R"({"points":[[0,0],{"time":3,"value":1}],"name":"x"})");
  write("automation_presets/nopoints.json", R"({"name":"x"})");
  write("automation_presets/numpoints.json", R"({"points":5})");
  write("automation_presets/inftime.json", R"([[1e39,0]])");
  struct Case {
    const char* fields;
    std::string reply;
  };
  // A preset takes precedence over a file in both directions: with a good preset the missing file
  // is not looked at, and with a missing preset the good file does not step in. An empty file name
  // counts as none given. Times are checked for being finite as well as values.
  const Case cases[] = {
      {R"("automation_file":"ok.json")", "OK: automation loaded for 'volume' on 'a' (2 points, 1.50s)"},
      {R"("automation_preset":"bare")", "OK: automation loaded for 'volume' on 'a' (2 points, 4.00s)"},
      {R"("automation_preset":"obj","automation_file":"missing.json")",
       "OK: automation loaded for 'volume' on 'a' (2 points, 3.00s)"},
      {R"("automation_preset":"nopoints")", "preset missing 'points' array"},
      {R"("automation_preset":"missing","automation_file":"ok.json")", "Error: automation preset 'missing' not found"},
      {R"("automation_preset":"numpoints")",
       "Error parsing automation preset 'automation_presets/numpoints.json': invalid type: integer `5`, expected a "
       "sequence"},
      {R"("automation_preset":"inftime")", "Error: automation point 1 is not finite"},
      {R"("automation_file":"")", "Error: automation requires a file or preset"},
      {"", "Error: automation requires a file or preset"},
      {R"("automation_file":"empty.json")", "Error: automation file must contain at least one point"},
      {R"("automation_file":"nan.json")", "Error: automation point 2 is not finite"},
  };
  for (const Case& c : cases) {
    // The slot is emptied before each row, so a value found afterwards can only come from that
    // row's request.
    t.volume_automation->set(std::nullopt);
    // The comma is added just when there are fields to follow, which keeps the row without fields
    // valid.
    const std::string req =
        std::string(R"({"action":"automation","name":"a","param":"volume")") + (*c.fields ? "," : "") + c.fields + "}";
    EXPECT_EQ(request(req), c.reply) << req;
    // An envelope must be present exactly when the reply reports success; a failed load leaves the
    // slot empty.
    EXPECT_EQ(t.volume_automation->get().has_value(), c.reply.rfind("OK:", 0) == 0) << req;
  }
  // The object has a value but no time, and time has no default. Where in the text the parser
  // noticed it is left out of the comparison.
  EXPECT_EQ(request(R"({"action":"automation","name":"a","param":"volume","automation_file":"bad.json"})")
                .rfind("Error parsing automation JSON: missing field `time`", 0),
            0u);
  EXPECT_EQ(request(R"({"action":"automation","name":"a","param":"volume","automation_file":"none.json"})")
                .rfind("Error reading automation file: ", 0),
            0u);
  // Points first, then the target, then the parameter.
  EXPECT_EQ(request(R"({"action":"automation","name":"b","param":"x","automation_file":"empty.json"})"),
            "Error: automation file must contain at least one point");
  // The points are good now, so the missing track is reported although the parameter is wrong too.
  EXPECT_EQ(request(R"({"action":"automation","name":"b","param":"x","automation_file":"ok.json"})"),
            "Error: 'b' not found");
  // With good points and an existing track, the parameter is the last thing left to refuse.
  EXPECT_EQ(request(R"({"action":"automation","name":"a","param":"x","automation_file":"ok.json"})"),
            "Error: invalid automation param 'x'");
  // A missing parameter is handled as an empty name, not as volume.
  EXPECT_EQ(request(R"({"action":"automation","name":"a","automation_file":"ok.json"})"),
            "Error: invalid automation param ''");
  add("pad1");
  add("pad2");
  // The two raw strings join into one JSON text. The reply for a pattern gives the track count in
  // place of the parameter and name.
  EXPECT_EQ(request(R"({"action":"automation","name":"pad*","param":"pan","automation_file":"ok.json",)"
                    R"("automation_loop":true})"),
            "OK: automation loaded for 2 tracks (2 points, 1.50s)");
  EXPECT_EQ(request(R"({"action":"automation_off","name":"pad*","param":"pan"})"),
            "OK: automation stopped for 2 tracks");
}

TEST_F(ModulationCommands, TieRepliesAndTheTiesListing) {
  add("child");
  add("parent");
  struct Case {
    const char* request;
    const char* reply;
  };
  // The parent is looked up before the child, so with both unknown the error names the parent.
  // Without rearm_db the tie arms again 6 dB above its threshold: -30 gives -24.0. In the longer
  // row -30.26 is shown as -30.3, a hold of -5 becomes 0, and the recover mode is read without
  // regard to case. The last default mode set here, resume, is used further down.
  const Case cases[] = {
      {R"({"action":"tie","name":"child"})", "Error: tied track '' not found"},
      {R"({"action":"tie","name":"nobody","to":"nothing"})", "Error: tied track 'nothing' not found"},
      {R"({"action":"tie","name":"nobody","to":"parent"})", "Error: track 'nobody' not found"},
      {R"({"action":"tie","name":"child","to":"parent"})",
       "OK: 'child' tied to 'parent' (will stop when 'parent' stops)"},
      {R"({"action":"tie","name":"child","to":"parent","min_db":-30,"hold_ms":250})",
       "OK: 'child' tied to 'parent' (will stop when 'parent' stops or falls below -30.0 dB (hold 250 ms) re-arms "
       "above -24.0 dB)"},
      {R"({"action":"tie","name":"child","to":"parent","min_db":-30.26,"hold_ms":-5,"retie_on_recover":true,)"
       R"("rearm_db":-12,"recover":"RESTART"})",
       "OK: 'child' tied to 'parent' (will stop when 'parent' stops or falls below -30.3 dB (hold 0 ms) "
       "(auto-retie) re-arms above -12.0 dB recover=restart)"},
      {R"({"action":"tie_default_recover"})", "OK: tie default recover mode set to none"},
      {R"({"action":"tie_default_recover","recover":"Resume"})", "OK: tie default recover mode set to resume"},
      {R"({"action":"untie","name":"ghost"})", "Error: track 'ghost' not found"},
  };
  // A failed tie must leave nothing behind and each good one replaces the tie before it, so the
  // child has one parent link at the end.
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // The default recover mode now counts for a tie that gives none.
  ASSERT_EQ(request(R"({"action":"tie","name":"child","to":"parent","min_db":-30,"target_gain":0.5,)"
                    R"("tie_fade_ms":80,"parents":["other"],"parent_logic":"and","recover_curve":"EQ"})")
                .substr(0, 3),
            "OK:");
  // The earlier re-arm level of -12 and the automatic re-tie are gone: a new tie replaces the old
  // one whole. Values that were not given show as "-", recover comes from the default set above,
  // and the first parent leads the list.
  EXPECT_EQ(request(R"({"action":"ties"})"),
            "child -> parent (min_db=-30.0, rearm_db=-, hold_ms=-, retie_on_recover=false, recover=resume, "
            "recover_curve=equalpower, target_gain=0.50, status=armed, below_for=-, parent_db=-120.0 dB, "
            "last_trigger=-, last_rearm=-, fade_ms=80, cascade=true, stop_on_mute=false, parents=parent|other, "
            "logic=and, gate_scheduler_only=false, linger_ms=-)");
  EXPECT_EQ(request(R"({"action":"untie","name":"child"})"), "OK: 'child' untied");
  // Untying a track without a tie is still OK but worded differently; an unknown track, as above,
  // is an error.
  EXPECT_EQ(request(R"({"action":"untie","name":"child"})"), "OK: 'child' was not tied");
  EXPECT_EQ(request(R"({"action":"ties"})"), "No ties active");
}

TEST(TieStatus, LinesForStatesAndTimes) {
  // All times are set relative to this fixed instant, so the printed durations do not depend on
  // the real clock.
  const Instant now = Instant(std::chrono::seconds(1000));
  TieValues v;
  v.min_db = -20.0f;
  v.retie_on_recover = true;
  v.linger_ms = 40.0f;
  TieLink t = build_tie_link(v, "p", RecoverMode::None);
  // Disarmed together with retie_on_recover gives the longer status that says the tie waits to arm
  // again.
  t.armed = false;
  t.below_since = now - 1250ms;
  t.last_trigger = now - 2500ms;
  const std::string line = tie_status_line("c", t, 0.5f, now);
  EXPECT_NE(line.find("status=disarmed (waiting to re-arm)"), std::string::npos) << line;
  EXPECT_NE(line.find("below_for=1250 ms"), std::string::npos) << line;
  // A level of 0.5 is 20 * log10(0.5), about -6.02 dB, shown with one decimal.
  EXPECT_NE(line.find("parent_db=-6.0 dB"), std::string::npos) << line;
  EXPECT_NE(line.find("last_trigger=2.5s ago"), std::string::npos) << line;
  // The closing bracket in the search text fixes this as the last field and shows that 40 is
  // printed without decimals.
  EXPECT_NE(line.find("linger_ms=40)"), std::string::npos) << line;
  t.suspended = true;
  // Suspended takes precedence over disarmed, as armed is still false here. A parent without a
  // level is shown as -inf.
  EXPECT_NE(tie_status_line("c", t, std::nullopt, now).find("status=suspended, below_for=1250 ms, parent_db=-inf dB"),
            std::string::npos);
  t.suspended = false;
  t.retie_on_recover = false;
  // Without retie_on_recover nothing waits to arm again. The comma right after "disarmed" shows
  // that the longer note is absent.
  EXPECT_NE(tie_status_line("c", t, 0.0f, now).find("status=disarmed, "), std::string::npos);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

TEST(LfoPhaseOrigin, LocksThePhaseToTheTransportPosition) {
  using namespace std::chrono_literals;
  const Instant now = Instant(std::chrono::seconds(1000));
  struct Case {
    float position, speed;
    // How far before now the phase origin must lie. This is the part of the current LFO period
    // that the transport position has already covered.
    std::chrono::microseconds back;
  };
  // The expected time is the remainder of position by period. At 1.3 s and speed 4 the period is
  // 0.25 s: five periods make 1.25 s, and 0.05 s remain. A speed of 0 or less has no period, so
  // the origin is now.
  const Case cases[] = {
      {0.0f, 1.0f, 0us},        // a transport that never ran: phase 0
      {1.25f, 1.0f, 250000us},  // a quarter of a 1 s period passed
      {1.3f, 4.0f, 50000us},    // period 0.25 s
      {7.0f, 0.0f, 0us},        // speed 0: now
      {7.0f, -2.0f, 0us},       // negative speed: now
      {0.5f, 1e9f, 0us},        // the period floor of 1 us
  };
  for (const Case& c : cases) {
    TransportState tr;
    // The stored position alone is set and the transport is not started, so the position does not
    // move with time.
    tr.stored_pos.set(c.position);
    const double back_us = std::chrono::duration<double, std::micro>(now - lfo_phase_origin(tr, c.speed, now)).count();
    const double want_us = static_cast<double>(c.back.count());
    // The 2 us of tolerance cover the rounding of positions such as 1.3, which a float cannot hold
    // exactly, and the row with the 1 us period, whose remainder is smaller than that.
    EXPECT_NEAR(back_us, want_us, 2.0) << c.position << " " << c.speed;
  }
}

}  // namespace
}  // namespace velmora
