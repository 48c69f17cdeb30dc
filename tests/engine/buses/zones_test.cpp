// Zone files, the zone list and its three commands.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "engine/buses/occlusion_zones.hpp"
#include "engine/buses/zone_file.hpp"
#include "engine/track_commands/trackcmd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Messages say 'min' or 'max' even when the file used min_corner or max_corner, as the "x" at
// index 1 of a min_corner shows. Three numbers are the least a corner may hold; a fourth is
// accepted, as the last row does with [1,2,3,4].
TEST(ZoneParser, CornersAndZones) {
  struct Case {
    const char* json;
    const char* error;  // null: parses
  };
  const Case cases[] = {
      {R"([1,2])", "zone entry must be an object"},
      {R"({"max":[1,1,1]})", "zone missing 'min'"},
      {R"({"min":[0,0,0]})", "zone missing 'max'"},
      {R"({"min":5,"max":[1,1,1]})", "zone min must be an array"},
      {R"({"min":[0,0],"max":[1,1,1]})", "zone min must have at least 3 numbers (x,y,z)"},
      {R"({"min":[0,0,0],"max":[1,"a",1]})", "zone max index 1 must be number"},
      {R"({"min_corner":[0,"x",0],"max":[1,1,1]})", "zone min index 1 must be number"},
      {R"({"min":[0,0,0],"max_corner":[1]})", "zone max must have at least 3 numbers (x,y,z)"},
      {R"({"min_corner":[0,0,0],"max_corner":[1,2,3,4]})", nullptr},
  };
  for (const Case& c : cases) {
    auto z = parse_occlusion_zone(nlohmann::json::parse(c.json));
    if (c.error) {
      // An assertion and not an expectation, because error() on the next line has a meaning only
      // for a failed parse.
      ASSERT_FALSE(z.ok()) << c.json;
      EXPECT_EQ(z.error(), c.error) << c.json;
    } else {
      ASSERT_TRUE(z.ok()) << c.json << ": " << z.error();
    }
  }
}

// Left out or of the wrong type, a field takes its default: name "zone", occlusion 0.5, air 0.2.
// Numbers out of range are clamped instead, so occlusion 3 becomes 1 and air -1 becomes 0.
TEST(ZoneParser, DefaultsClampsAndCornerPrecedence) {
  struct Case {
    const char* json;
    const char* name;
    // min_x tells which corner key was read: the "hall" row gives min x 2 and min_corner x 9, and
    // 2 must win.
    float occlusion, air, min_x;
  };
  const Case cases[] = {
      {R"({"min":[0,0,0],"max":[1,1,1]})", "zone", 0.5f, 0.2f, 0.0f},
      {R"({"name":7,"min":[0,0,0],"max":[1,1,1],"occlusion":3,"air":-1})", "zone", 1.0f, 0.0f, 0.0f},
      {R"({"name":"hall","min":[2,0,0],"min_corner":[9,9,9],"max":[1,1,1],"occlusion":"x","air":0.7})", "hall", 0.5f,
       0.7f, 2.0f},
      {R"({"name":"n","min":[0.1,0,0],"max":[1,1,1],"occlusion":0.25})", "n", 0.25f, 0.2f, 0.1f},
  };
  for (const Case& c : cases) {
    auto z = parse_occlusion_zone(nlohmann::json::parse(c.json));
    ASSERT_TRUE(z.ok()) << c.json;
    EXPECT_EQ(z.value().name, c.name) << c.json;
    EXPECT_FLOAT_EQ(z.value().occlusion, c.occlusion) << c.json;
    EXPECT_FLOAT_EQ(z.value().air, c.air) << c.json;
    EXPECT_FLOAT_EQ(z.value().min[0], c.min_x) << c.json;
  }
}

// Corners are kept as written, not sorted. With min x 1 and max x 0, a point would need x >= 1 and
// x <= 0 at once, so none of 0, 0.5 and 1 is inside.
TEST(ZoneParser, FacesCountAsInsideAndSwappedCornersContainNothing) {
  auto z = parse_occlusion_zone(nlohmann::json::parse(R"({"min":[0,0,0],"max":[1,2,3]})")).value();
  EXPECT_TRUE(z.contains({0, 0, 0}));
  EXPECT_TRUE(z.contains({1, 2, 3}));
  EXPECT_TRUE(z.contains({0.5f, 2, 1}));
  EXPECT_FALSE(z.contains({1.01f, 1, 1}));
  auto swapped = parse_occlusion_zone(nlohmann::json::parse(R"({"min":[1,0,0],"max":[0,2,3]})")).value();
  for (float x : {0.0f, 0.5f, 1.0f}) EXPECT_FALSE(swapped.contains({x, 1, 1}));
}

// Runs each test with the temporary directory as the working directory, so the relative paths in
// the requests, and in the replies that quote them, resolve there.
class Zones : public testing::TrackCommandTest {
 protected:
  void SetUp() override {
    old = fs::current_path();
    fs::current_path(dir);
  }
  // Runs before the members are destroyed, so the process has left the temporary directory by the
  // time tmp goes away.
  void TearDown() override { fs::current_path(old); }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the next request reads it.
  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir / rel).parent_path());
    std::ofstream(dir / rel) << text;
  }
  // Zone names in list order, copied out so that the read handle is released on return. An empty
  // handle gives an empty list.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    auto g = engine->dsp.occlusion_zones->read();
    if (g)
      for (const auto& z : *g) out.push_back(z.name);
    return out;
  }
  // Must stay above dir, whose initializer calls tmp.path().
  test::TempDir tmp{"velmora-zones"};
  fs::path dir = tmp.path(), old;
};

TEST_F(Zones, Replies) {
  write("zones/room.json", R"({"name":"room","min":[0,0,0],"max":[1,2,3],"occlusion":0.5,"air":0.2})");
  write("occlusion/cave.json", R"([{"name":"cave","min":[0,0,0],"max":[1,1,1]}])");
  write("pair.json", R"([{"name":"a","min":[0,0,0],"max":[1,1,1]},{"name":"b","min":[0,0,0],"max":[1,1,1]}])");
  // The second entry is the faulty one, and its message comes back as the whole reply, without the
  // file name.
  write("bad.json", R"([{"name":"ok","min":[0,0,0],"max":[1,1,1]},{"name":"x","min":[0,0],"max":[1,1,1]}])");
  write("broken.json", R"({"name":)");
  // Both entries get the name "zone", and an entry replaces an earlier one of the same name. The
  // reply counts the 2 read, but the list then shows just the one at 5,5,5.
  write("nameless.json", R"([{"min":[0,0,0],"max":[1,1,1]},{"min":[5,5,5],"max":[6,6,6]}])");
  struct Case {
    const char* request;
    const char* reply;
  };
  // The rows share one zone list, so their order matters. The clear reports 4 because room, cave,
  // a and b are loaded by then, and the second load of room replaced the first. The names room,
  // cave and pair are found in zones/, in occlusion/ and in the working directory; a file wins
  // over a name given with it.
  const Case cases[] = {
      {R"({"action":"occlusion_list"})", "No occlusion zones"},
      {R"({"action":"occlusion_clear"})", "OK: cleared 0 occlusion zone(s)"},
      {R"({"action":"occlusion_zone"})", "Error: occlusion_zone requires a name or file"},
      {R"({"action":"occlusion_zone","name":"nowhere"})", "Error: occlusion zone file 'nowhere' not found"},
      {R"({"action":"occlusion_zone","file":"missing/x.json"})",
       "Error: occlusion zone file 'missing/x.json' not found"},
      {R"({"action":"occlusion_zone","file":"zones"})",
       "Error reading occlusion zones 'zones': IsADirectory: Is a directory (os error 21)"},
      {R"({"action":"occlusion_zone","file":"bad.json"})", "zone min must have at least 3 numbers (x,y,z)"},
      {R"({"action":"occlusion_zone","name":"room"})", "OK: loaded 1 occlusion zone(s) from 'zones/room.json'"},
      {R"({"action":"occlusion_zones"})", "room: min=(0.00,0.00,0.00) max=(1.00,2.00,3.00) occ=0.50 air=0.20"},
      {R"({"action":"occlusion_zone","name":"cave"})", "OK: loaded 1 occlusion zone(s) from 'occlusion/cave.json'"},
      {R"({"action":"occlusion_zone","name":"pair"})", "OK: loaded 2 occlusion zone(s) from 'pair.json'"},
      {R"({"action":"occlusion_zone","name":"ignored","file":"zones/room.json"})",
       "OK: loaded 1 occlusion zone(s) from 'zones/room.json'"},
      {R"({"action":"occlusion_clear"})", "OK: cleared 4 occlusion zone(s)"},
      {R"({"action":"occlusion_zone","file":"nameless.json"})", "OK: loaded 2 occlusion zone(s) from 'nameless.json'"},
      {R"({"action":"occlusion_list"})", "zone: min=(5.00,5.00,5.00) max=(6.00,6.00,6.00) occ=0.50 air=0.20"},
  };
  for (const Case& c : cases) EXPECT_EQ(request(c.request), c.reply) << c.request;
  // The parser words the rest of this message, so just the prefix and the presence of a position
  // are checked.
  const std::string parse = request(R"({"action":"occlusion_zone","file":"broken.json"})");
  EXPECT_EQ(parse.rfind("Error parsing occlusion zones 'broken.json': ", 0), 0u) << parse;
  EXPECT_NE(parse.find("line 1 column"), std::string::npos) << parse;
}

// The good entry "c" ahead of the bad 7 must not get in: a file is added whole or not at all.
// Loading "a" again drops the old one and appends the new, turning a, b into b, a.
TEST_F(Zones, AFailedLoadLeavesTheListAndAReloadMovesToTheEnd) {
  write("pair.json", R"([{"name":"a","min":[0,0,0],"max":[1,1,1]},{"name":"b","min":[0,0,0],"max":[1,1,1]}])");
  write("a.json", R"({"name":"a","min":[0,0,0],"max":[9,9,9],"occlusion":1})");
  write("bad.json", R"([{"name":"c","min":[0,0,0],"max":[1,1,1]},7])");
  ASSERT_EQ(request(R"({"action":"occlusion_zone","file":"pair.json"})"),
            "OK: loaded 2 occlusion zone(s) from 'pair.json'");
  EXPECT_EQ(request(R"({"action":"occlusion_zone","file":"bad.json"})"), "zone entry must be an object");
  EXPECT_EQ(names(), (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(request(R"({"action":"occlusion_zone","file":"a.json"})"), "OK: loaded 1 occlusion zone(s) from 'a.json'");
  EXPECT_EQ(names(), (std::vector<std::string>{"b", "a"}));
  auto g = engine->dsp.occlusion_zones->read();
  // Index 1 is the reloaded "a"; 9 shows that it carries the new corner and not the 1 from
  // pair.json.
  EXPECT_FLOAT_EQ((*g)[1].max[0], 9.0f);
  EXPECT_FLOAT_EQ((*g)[1].occlusion, 1.0f);
}

}  // namespace
}  // namespace velmora
