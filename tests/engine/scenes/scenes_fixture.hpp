#pragma once
// An engine without an output device working in a temporary directory, with
// an event loop of its own for the tasks the handlers start.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/blocking_pool.hpp"
#include "engine/track_commands/trackcmd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::testing {

class ScenesTest : public TrackCommandTest {
 protected:
  asio::io_context background;
  std::filesystem::path old_dir = std::filesystem::current_path();
  test::TempDir tmp{"velmora-scenes"};
  std::filesystem::path dir = tmp.path();

  void SetUp() override {
    std::filesystem::current_path(dir);
    engine->services.executor = background.get_executor();
    engine->services.blocking_pool = std::make_shared<BlockingPool>(2);
  }
  void TearDown() override { std::filesystem::current_path(old_dir); }

  void write(const std::string& rel, const std::string& text) {
    const auto p = dir / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string read(const std::string& rel) {
    std::ifstream in(dir / rel);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A track of the object option, placed straight into the map.
  Track& tagged(const std::string& name, const std::string& object, const std::string& option) {
    Track& t = add_track(name);
    t.play.origin = CommandOrigin{object, option};
    return t;
  }
  bool has_track(const std::string& name) {
    return engine->tracks.track_map.read([&](const TrackMap& m) { return m.count(name) != 0; });
  }
};

}  // namespace velmora::testing
