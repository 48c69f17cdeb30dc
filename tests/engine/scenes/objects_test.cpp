// Objects, their options' command files, stopping an object's tracks, and
// scripts, through the real dispatcher.
#include "engine/scenes/objects.hpp"

#include "scenes_fixture.hpp"

namespace velmora::testing {
namespace {

using Objects = ScenesTest;
using namespace std::chrono_literals;

// A given name wins. Otherwise the name is the file's last path part without its last extension,
// so "a.b.json" gives "a.b". A leading dot starts no extension, so ".hidden" stays whole, and a
// trailing slash or "/." is ignored. Paths with no last name to take, such as "/" or "a/..", come
// back unchanged.
TEST(ObjectNames, NameOrFileStem) {
  struct Case {
    const char *name, *file, *object;
  } cases[] = {
      {"given", "objs/door.json", "given"},
      {"", "objs/door.json", "door"},
      {"", "a.b.json", "a.b"},
      {"", ".hidden", ".hidden"},
      {"", ".cfg.json", ".cfg"},
      {"", "door.", "door"},
      {"", "plain", "plain"},
      {"", "dir/door.json/", "door"},
      {"", "dir/door.json/.", "door"},
      {"", "/", "/"},
      {"", ".", "."},
      {"", "a/..", "a/.."},
  };
  for (const auto& c : cases) EXPECT_EQ(object_name_of(c.name, c.file), c.object) << c.file;
}

// An option's path is joined to the directory of the object file, not to the working directory. An
// absolute option path replaces that directory, and ".." is kept in the text rather than folded
// away.
TEST(ObjectNames, OptionPathsAreBesideTheObjectFile) {
  EXPECT_EQ(option_path("objs/door.json", "cmds/open.txt"), "objs/cmds/open.txt");
  EXPECT_EQ(option_path("door.json", "cmds/open.txt"), "cmds/open.txt");
  EXPECT_EQ(option_path("objs/door.json", "/abs/open.txt"), "/abs/open.txt");
  EXPECT_EQ(option_path("objs/door.json", "../shared/a.txt"), "objs/../shared/a.txt");
  EXPECT_EQ(option_path("/door.json", "a.txt"), "/a.txt");
}

// The requests run in order against one engine, so later rows depend on objects that earlier rows
// loaded.
TEST_F(Objects, LoadAndRunOptions) {
  write("objs/door.json", R"({"options":{"open":"cmds/open.txt","shut":"cmds/shut.txt","empty":"cmds/none.txt"}})");
  // The second command fails, the third still runs.
  write("objs/cmds/open.txt",
        "{\"action\":\"scene_list\"}\n{\"action\":\"stop_object\"}\n{\"action\":\"scene_stop\",\"name\":\"x\"}\n");
  // A command file may be a JSON array as well as one command per line. The stop without a name
  // adds no error here, so both commands count as executed.
  write("objs/cmds/shut.txt", R"([{"action":"scene_list"},{"action":"scene_stop"}])");
  // Comment lines and blank lines are not commands, so this option runs nothing and earns a
  // warning instead of an OK.
  write("objs/cmds/none.txt", "# nothing\n\n");
  // The short form of an object file: an array of option-to-file pairs in place of an "options"
  // map.
  write("one.json", R"([{"play":"p.txt"}])");
  write("p.txt", R"({"action":"scene_list"})");
  struct Case {
    const char *request, *reply;
  } cases[] = {
      {R"({"action":"load_object"})", "Error: object file is required"},
      {R"({"action":"load_object","file":"objs/door.json"})",
       "OK: object 'door' loaded from 'objs/door.json' with 3 option(s)"},
      {R"({"action":"object"})", "Error: object requires a name or file"},
      {R"({"action":"object","name":"ghost"})", "Error: object 'ghost' not loaded (provide a file to load it)"},
      {R"({"action":"object","name":"door","option":"shut"})", "OK: object 'door' option 'shut' executed (2 commands)"},
      {R"({"action":"object","name":"door","param":"shut","option":"empty"})",
       "Warning: object 'door' option 'empty' contained no commands"},
      {R"({"action":"object","name":"door","option":"open"})",
       "Warning: object 'door' option 'open' executed with errors: Error: stop_object requires an object name; "
       "Error: scene 'x' not running"},
      // Loaded on first use from its file; its single option is the default.
      {R"({"action":"object","file":"one.json"})", "OK: object 'one' option 'play' executed (1 commands)"},
      {R"({"action":"object","name":"one","file":"objs/door.json","param":"play"})",
       "OK: object 'one' option 'play' executed (1 commands)"},
      {R"({"action":"load_object","file":"missing.json"})",
       "Error reading object definition 'missing.json': NotFound: No such file or directory (os error 2)"},
  };
  // Two rows show precedence. "option" beats "param" when both are given, and a loaded object
  // beats the file in the request: "one" still finds "play" although objs/door.json has no such
  // option.
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // With three options and none called "default" there is nothing to fall back on. The names are
  // looked up one by one, so the test does not fix the order in which they are listed.
  const std::string no_default = request(R"({"action":"object","name":"door"})");
  EXPECT_EQ(no_default.rfind("Error: object 'door' has no option 'default' (available: ", 0), 0u) << no_default;
  for (const char* o : {"open", "shut", "empty"}) EXPECT_NE(no_default.find(o), std::string::npos);
}

// A load replaces the stored definition only if the new file is accepted. An empty option map
// parses but is refused, while null fails in the parser, hence the two different messages.
TEST_F(Objects, RefusedFilesKeepTheEarlierDefinition) {
  write("d.json", R"({"options":{"a":"a.txt"}})");
  write("a.txt", R"({"action":"scene_list"})");
  EXPECT_EQ(request(R"({"action":"load_object","file":"d.json"})"),
            "OK: object 'd' loaded from 'd.json' with 1 option(s)");
  write("d.json", R"({"options":{}})");
  EXPECT_EQ(request(R"({"action":"load_object","file":"d.json"})"), "Error: object 'd' has no options defined");
  write("d.json", R"({"options":null})");
  // rfind with position 0 tests for a prefix, which leaves the parser's own wording open.
  EXPECT_EQ(
      request(R"({"action":"load_object","file":"d.json"})").rfind("Error parsing object definition 'd.json': ", 0),
      0u);
  // The file on disk is invalid by now and the request names no file, so this reply can only come
  // from the definition of the first load.
  EXPECT_EQ(request(R"({"action":"object","name":"d"})"), "OK: object 'd' option 'a' executed (1 commands)");
}

TEST_F(Objects, AnOptionThatRunsItselfEndsAtTheDepthLimit) {
  write("loop.json", R"({"options":{"again":"again.txt"}})");
  write("again.txt", R"({"action":"object","file":"loop.json","option":"again"})");
  // The nesting ends: the deepest run reports the depth error in its
  // warning, which the levels above count as a warning, not an error.
  EXPECT_EQ(request(R"({"action":"object","file":"loop.json","option":"again"})"),
            "OK: object 'loop' option 'again' executed (1 commands)");
  // Starting at the limit makes the very first nested command fail, so its error shows in the
  // reply instead of being absorbed by the levels above. Calling the command functions directly is
  // what lets the test choose the depth.
  RequestContext deepest;
  deepest.depth = kMaxCommandDepth;
  EXPECT_EQ(run_sync(cmd_object("loop", "", std::string("again"), engine->scenes, engine, deepest)),
            "Warning: object 'loop' option 'again' executed with errors: Error: command nesting too deep (limit 32)");
  // A script may be a single command object instead of an array. The same rule holds as for
  // objects: the level next to the limit turns the error into a warning, and the level above that
  // counts the warning as a success.
  write("self.json", R"({"action":"script","file":"self.json"})");
  EXPECT_EQ(request(R"({"action":"script","file":"self.json"})"), "OK: script 'self.json' executed 1 command(s)");
  EXPECT_EQ(run_sync(cmd_script(std::nullopt, std::string("self.json"), engine->scenes, engine, deepest)),
            "Warning: script 'self.json' ran 1 command(s) with errors: Error: command nesting too deep (limit 32)");
}

// Tracks are matched by the object and option they are tagged with, not by their own names.
TEST_F(Objects, StopRepliesAndMatching) {
  tagged("o1", "door", "open");
  tagged("o2", "door", "shut");
  add_track("door");  // named like the object, but untagged
  EXPECT_EQ(request(R"({"action":"stop_object"})"), "Error: stop_object requires an object name");
  EXPECT_EQ(request(R"({"action":"stop_object","name":"gate"})"), "Error: no tracks found for object 'gate'");
  // "object_stop" is accepted as another name for "stop_object". The option narrows the match and
  // then appears in the error too.
  EXPECT_EQ(request(R"({"action":"object_stop","name":"door","option":"lock"})"),
            "Error: no tracks found for object 'door' option 'lock'");
  // Soft: out of the map at once, the fade time unused.
  EXPECT_EQ(request(R"({"action":"stop_object","name":"door","option":"open","soft_stop":true,"fadeout":3})"),
            "OK: soft stopped 1 track(s) for object 'door'");
  EXPECT_FALSE(has_track("o1"));
  EXPECT_TRUE(has_track("o2"));
  EXPECT_TRUE(has_track("door"));
}

// A fading stop leaves the tracks in the map until the fade is over. The later removal goes by
// instance id as well as name, because the name may have been taken again by then.
TEST_F(Objects, FadeStopFadesThenRemovesOnlyTheSameInstance) {
  Track& a = tagged("a", "door", "open");
  a.instance_id = 1;
  Track& b = tagged("b", "door", "shut");
  b.instance_id = 2;
  // An empty option is no filter.
  EXPECT_EQ(request(R"({"action":"stop_object","name":"door","option":"","fadeout":2})"),
            "OK: stopped 2 track(s) for object 'door'");
  // The ramp is in place as soon as the reply is back, before any background time has passed.
  const TimedRamp fade = track("a").volume_fade->get();
  ASSERT_TRUE(fade.start.has_value());
  EXPECT_EQ(fade.from, 1.0f);
  EXPECT_EQ(fade.to, 0.0f);
  EXPECT_EQ(fade.seconds, 2.0f);
  // This flag is already off at the start of the fade, not only once the track is removed.
  EXPECT_FALSE(track("a").rapid_active->load());
  // "b" starts again under its name meanwhile: the new instance survives.
  Track& again = tagged("b", "door", "shut");
  again.instance_id = 3;
  // 1.9 s is still inside the 2 s fade, so "a" must be present. The next second brings the total
  // to 2.9 s, well past its end.
  background.run_for(1900ms);
  EXPECT_TRUE(has_track("a"));
  background.run_for(1s);
  EXPECT_FALSE(has_track("a"));
  ASSERT_TRUE(has_track("b"));
  // The stop was issued for instance 2, and the map now holds instance 3 under "b", so the removal
  // passes it by.
  EXPECT_EQ(track("b").instance_id, 3u);
}

// Without a fadeout the track still lingers briefly. The checks at 50 ms and 350 ms bracket the
// removal without depending on its exact moment.
TEST_F(Objects, FadeZeroRemovesAfterATenthOfASecond) {
  tagged("a", "door", "open").instance_id = 1;
  EXPECT_EQ(request(R"({"action":"stop_object","name":"door"})"), "OK: stopped 1 track(s) for object 'door'");
  EXPECT_TRUE(has_track("a"));
  background.run_for(50ms);
  EXPECT_TRUE(has_track("a"));
  background.run_for(300ms);
  EXPECT_FALSE(has_track("a"));
}

TEST_F(Objects, ScriptsRunTheirItemsAndSumUp) {
  write("scripts/intro.json",
        R"([{"action":"scene_list"},{"action":"stop_object"},{"action":"scene_stop","name":"q"}])");
  // Same stem as the script in scripts/, with different content, so the replies show which one
  // ran: a name leads to scripts/intro.json, while an explicit file wins over the name.
  write("intro.json", R"({"action":"scene_list"})");
  write("empty.json", "[]");
  write("bad_item.json", R"([{"action":"scene_list"},{"action":"play","volume":"0.2,0.4"}])");
  // Weight 0 is never drawn and an entry without a weight still can be, so the random choice has
  // one possible outcome. Drawing stop_object would give a warning instead of OK.
  write("choose.json", R"({"choose":[{"weight":0,"action":"stop_object"},{"action":"scene_list"}]})");
  write("zero.json", R"({"choose":[{"weight":0,"action":"scene_list"}]})");
  // A nested script counts as one command of the outer one, whatever it runs itself, so the total
  // is 2.
  write("nested.json", R"([{"action":"script","file":"intro.json"},{"action":"scene_list"}])");
  write("broken.json", "[");
  struct Case {
    const char *request, *reply;
  } cases[] = {
      {R"({"action":"script"})", "Error: script requires a name or file"},
      {R"({"action":"script","name":"intro"})",
       "Warning: script 'scripts/intro.json' ran 3 command(s) with errors: Error: stop_object requires an object "
       "name; Error: scene 'q' not running"},
      {R"({"action":"script","name":"intro","file":"intro.json"})", "OK: script 'intro.json' executed 1 command(s)"},
      {R"({"action":"script","name":"nothing"})", "Error: script file 'nothing' not found"},
      {R"({"action":"script","file":""})", "Error: script file '' not found"},
      {R"({"action":"script","file":"empty.json"})", "OK: script 'empty.json' executed 0 command(s)"},
      {R"({"action":"script","file":"choose.json"})", "OK: script 'choose.json' executed 1 command(s)"},
      {R"({"action":"script","file":"zero.json"})",
       "Error in script 'zero.json': All weights are zero in distribution"},
      {R"({"action":"script","file":"nested.json"})", "OK: script 'nested.json' executed 2 command(s)"},
  };
  for (const auto& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // An item that cannot be used fails the script as a whole with "Error in script", not as one
  // entry in the list of command errors. Text that is not valid JSON gets "Error parsing script"
  // instead.
  EXPECT_EQ(request(R"({"action":"script","file":"bad_item.json"})").rfind("Error in script 'bad_item.json': ", 0), 0u);
  EXPECT_EQ(request(R"({"action":"script","file":"broken.json"})").rfind("Error parsing script 'broken.json': ", 0),
            0u);
}

}  // namespace
}  // namespace velmora::testing
