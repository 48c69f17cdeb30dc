// HRTF profiles: registering, selecting and listing them through the
// dispatcher, and what a switch does to the process-wide sphere path.
#include <filesystem>
#include <fstream>

#include <asio.hpp>
#include <gtest/gtest.h>

#include "engine/app/dispatcher.hpp"
#include "engine/app/engine.hpp"
#include "engine/tracks/hrtf_state.hpp"
#include "support/dispatch_once.hpp"
#include "support/temp_dir.hpp"

namespace velmora {
namespace {

// An omitted name or file stays unset, which is not the same as an empty text: a file of "" is
// treated as given and reported as not found.
Command cmd(const char* action, std::optional<std::string> name = std::nullopt,
            std::optional<std::string> file = std::nullopt) {
  Command c;
  c.action = action;
  c.name = std::move(name);
  c.file = std::move(file);
  return c;
}

// Runs commands through the dispatcher against a new engine for each test. The profile map and the
// current name belong to the engine, but the sphere path is shared by the whole process, so it is
// set both before and after each test.
class HrirProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the engine starts: the "default" profile and the active path.
    engine_ = std::make_shared<Engine>(1, std::chrono::seconds(1), 1 << 20);
    engine_->tracks.hrtf_profile_map.write([](auto& m) { m["default"] = "assets/hrtf/IRC_1002_C.bin"; });
    set_hrtf_sphere_path("assets/hrtf/IRC_1002_C.bin");
  }
  // The path outlives the engine, so without this a later test could start with one that points
  // into a removed temporary directory.
  void TearDown() override { set_hrtf_sphere_path("assets/hrtf/IRC_1002_C.bin"); }
  // The content is deliberately not a sphere file: registering a profile needs the file to exist,
  // not to be readable as one.
  std::string touch(const std::string& name) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p) << "not even a sphere file";
    return p;
  }
  // Returns a copy, so a result kept from before a command can be compared with the state after
  // it.
  std::map<std::string, std::string> profiles() const { return engine_->tracks.hrtf_profile_map.get(); }

  test::TempDir tmp_{"velmora-hrir"};
  // It must stay below tmp_, whose path it copies during initialisation.
  const std::filesystem::path dir_ = tmp_.path();
  EngineHandle engine_;
};

TEST_F(HrirProfiles, NeitherFieldActivatesDefault) {
  // Moves the path away first, so that activating "default" has something to restore.
  set_hrtf_sphere_path("elsewhere.bin");
  for (const char* action : {"hrir_profile", "hrir"}) {
    EXPECT_EQ(test::dispatch_once(engine_, cmd(action)),
              "OK: HRTF profile 'default' activated (assets/hrtf/IRC_1002_C.bin)");
    EXPECT_EQ(hrtf_sphere_path(), "assets/hrtf/IRC_1002_C.bin");
    EXPECT_EQ(engine_->tracks.current_hrtf_profile.get(), "default");
  }
}

TEST_F(HrirProfiles, AFileIsRegisteredAndSelectedWithoutBeingRead) {
  const std::string f = touch("room.bin");
  // Name and file together register the profile and select it in one command, so the map, the
  // current name and the path all change, while "default" keeps its entry.
  EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir_profile", "room", f)), "OK: HRTF profile 'room' set to '" + f + "'");
  EXPECT_EQ(profiles().at("room"), f);
  EXPECT_EQ(profiles().at("default"), "assets/hrtf/IRC_1002_C.bin");
  EXPECT_EQ(engine_->tracks.current_hrtf_profile.get(), "room");
  EXPECT_EQ(hrtf_sphere_path(), f);
}

TEST_F(HrirProfiles, AFileWithoutANameReplacesDefault) {
  const std::string f = touch("mine.bin");
  EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir", std::nullopt, f)),
            "OK: HRTF profile 'default' set to '" + f + "'");
  // Still one entry: without a name the file overwrites "default" and adds no second profile.
  EXPECT_EQ(profiles().size(), 1u);
  EXPECT_EQ(profiles().at("default"), f);
  EXPECT_EQ(hrtf_sphere_path(), f);
}

TEST_F(HrirProfiles, FailuresChangeNothing) {
  const std::string a = touch("a.bin");
  // A profile other than "default" is made active first, so that a failing command that fell back
  // to "default" would be noticed.
  ASSERT_EQ(test::dispatch_once(engine_, cmd("hrir", "a", a)).rfind("OK: ", 0), 0u);
  const auto before = profiles();
  struct Case {
    Command c;
    std::string reply;
  };
  const std::string missing = (dir_ / "missing.bin").string();
  // The cases are a named file that does not exist, an empty file name, an unknown profile, and
  // "A" where only "a" is registered, since names are case-sensitive. After each one the map, the
  // current name and the path must be as before.
  for (const Case& k : {Case{cmd("hrir_profile", "b", missing), "Error: HRTF file '" + missing + "' not found"},
                        Case{cmd("hrir", std::nullopt, ""), "Error: HRTF file '' not found"},
                        Case{cmd("hrir_profile", "nobody"), "Error: HRTF profile 'nobody' not found"},
                        Case{cmd("hrir", "A"), "Error: HRTF profile 'A' not found"}}) {
    EXPECT_EQ(test::dispatch_once(engine_, k.c), k.reply);
    EXPECT_EQ(profiles(), before);
    EXPECT_EQ(engine_->tracks.current_hrtf_profile.get(), "a");
    EXPECT_EQ(hrtf_sphere_path(), a);
  }
}

TEST_F(HrirProfiles, SwitchingBetweenProfilesSwitchesThePathEachTime) {
  const std::string a = touch("a.bin"), b = touch("b.bin");
  ASSERT_EQ(test::dispatch_once(engine_, cmd("hrir_profile", "a", a)).rfind("OK: ", 0), 0u);
  ASSERT_EQ(test::dispatch_once(engine_, cmd("hrir_profile", "b", b)).rfind("OK: ", 0), 0u);
  // A name alone selects a registered profile and takes its path from the map. The list ends with
  // "a" again, to show that a profile can be chosen once more after others were active.
  for (const auto& [name, path] :
       {std::pair{"a", a}, std::pair{"b", b}, std::pair{"default", std::string("assets/hrtf/IRC_1002_C.bin")},
        std::pair{"a", a}}) {
    EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir", name)),
              "OK: HRTF profile '" + std::string(name) + "' activated (" + path + ")");
    EXPECT_EQ(hrtf_sphere_path(), path);
    EXPECT_EQ(engine_->tracks.current_hrtf_profile.get(), name);
  }
}

TEST_F(HrirProfiles, AFileThatIsNoSphereIsAcceptedAndFailsWhereItIsRead) {
  const std::string a = touch("a.bin");
  ASSERT_EQ(test::dispatch_once(engine_, cmd("hrir", "a", a)).rfind("OK: ", 0), 0u);
  // The load uses the active path, which the command above set to the bad file. The failure must
  // leave no entry in the cache, and the profile stays in the map.
  ASSERT_FALSE(hrtf_sphere_for_rate(48000).ok());  // not a sphere file: reported where it is used
  EXPECT_EQ(hrtf_cache_size(), 0u);
  EXPECT_EQ(profiles().at("a"), a);  // and it stays registered
}

TEST_F(HrirProfiles, ListMarksTheActiveProfile) {
  // The active profile's line starts with "* " and the others with two spaces, so the names line
  // up. Lines are joined by a newline, with none at the end.
  EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir_list")), "* default -> assets/hrtf/IRC_1002_C.bin");
  const std::string room = touch("room.bin");
  ASSERT_EQ(test::dispatch_once(engine_, cmd("hrir", "room", room)).rfind("OK: ", 0), 0u);
  EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir_list")),
            "  default -> assets/hrtf/IRC_1002_C.bin\n* room -> " + room);
  // Names compare exactly: "Room" is another profile, never marked for "room".
  ASSERT_EQ(test::dispatch_once(engine_, cmd("hrir", "Room", room)).rfind("OK: ", 0), 0u);
  // Registering "Room" also made it active, so "room" has to be selected again before the marks
  // are checked.
  ASSERT_EQ(test::dispatch_once(engine_, cmd("hrir", "room")).rfind("OK: ", 0), 0u);
  // The order is that of the map's keys, compared by bytes: upper case sorts before lower case, so
  // "Room" comes before "default".
  EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir_list")),
            "  Room -> " + room + "\n  default -> assets/hrtf/IRC_1002_C.bin\n* room -> " + room);
}

TEST_F(HrirProfiles, ListShowsBadBytesAsReplacementAndAnEmptyRegister) {
  // The map is written directly, past the dispatcher and its check that the file exists. The byte
  // 0xFF cannot occur in UTF-8, so the list shows U+FFFD in its place, which is EF BF BD.
  engine_->tracks.hrtf_profile_map.write([](auto& m) {
    // The literal is split because a hex escape takes every hex digit that follows, and the "b"
    // would otherwise become part of it.
    m["default"] = std::string(
        "a\xff"
        "b.bin");
  });
  EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir_list")),
            "* default -> a\xEF\xBF\xBD"
            "b.bin");
  // Only the map is emptied, yet the list answers with a fixed text and not with an empty reply.
  engine_->tracks.hrtf_profile_map.write([](auto& m) { m.clear(); });
  EXPECT_EQ(test::dispatch_once(engine_, cmd("hrir_list")), "No HRTF profiles known");
}

}  // namespace
}  // namespace velmora
