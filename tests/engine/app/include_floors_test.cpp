// The source tree is built in floors: a file includes only from its own
// floor or a lower one, so data and calls flow one way; on the flat feature
// floor, only a declared service may be included sideways. This test reads every
// `#include "..."` line below src/ and names each file that reaches up.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct Floor {
  int level;
  std::string_view folder;  // relative to src/, a prefix of the file's path
};

// The floors, lowest first. The client and the lookup tool stand beside the
// engine: they may include the ground floor and nothing of the engine.
constexpr Floor kFloors[] = {
    {1, "base/"},
    {2, "engine/audio/"},
    {2, "engine/protocol/"},
    {3, "engine/dsp/"},
    {3, "engine/loading/"},
    {4, "engine/tracks/"},
    {5, "engine/track_commands/"},
    {5, "engine/effects/"},
    {5, "engine/buses/"},
    {5, "engine/sequencing/"},
    {5, "engine/scenes/"},
    {5, "engine/speech/"},
    {5, "engine/midi/"},
    {5, "engine/capture/"},
    {6, "engine/app/"},
    {2, "bin/velmora_cli/"},
    {2, "bin/velmora_db/"},
};

// The floor of a path relative to src/, or none for a folder outside the plan.
std::optional<Floor> floor_of(std::string_view path) {
  std::optional<Floor> best;
  for (const Floor& f : kFloors) {
    if (path.starts_with(f.folder) && (!best || f.folder.size() > best->folder.size())) best = f;
  }
  return best;
}

// The feature floor is flat: a feature folder includes another feature
// folder only where that folder is a declared service of the floor (the
// effect factory and track chains of effects/).
constexpr std::string_view kFeatureLevelServices[] = {"engine/effects/"};
constexpr int kFeatureLevel = 5;

bool declared_service(std::string_view folder) {
  for (std::string_view s : kFeatureLevelServices)
    if (folder == s) return true;
  return false;
}

// The client and the lookup tool see the ground floor and their own folder.
bool may_include(const Floor& from, const Floor& to) {
  const bool from_tool = from.folder.starts_with("bin/");
  const bool to_tool = to.folder.starts_with("bin/");
  if (from_tool || to_tool) return from.folder == to.folder || to.level == 1;
  if (from.level == kFeatureLevel && to.level == kFeatureLevel && from.folder != to.folder)
    return declared_service(to.folder);
  return to.level <= from.level;
}

std::vector<std::string> quoted_includes(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> out;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with("#include \"")) continue;
    l.remove_prefix(10);
    const auto end = l.find('"');
    if (end != std::string_view::npos) out.emplace_back(l.substr(0, end));
  }
  return out;
}

std::vector<fs::path> source_files(const fs::path& root) {
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    const auto ext = e.path().extension();
    if (ext == ".cpp" || ext == ".hpp" || ext == ".h") files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(IncludeFloors, EveryFolderHasAFloor) {
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "src";
  std::ostringstream stray;
  for (const auto& file : source_files(src)) {
    const std::string rel = fs::relative(file, src).generic_string();
    if (!floor_of(rel)) stray << "  " << rel << "\n";
  }
  EXPECT_TRUE(stray.str().empty()) << "files outside every floor:\n" << stray.str();
}

TEST(IncludeFloors, NoFileIncludesFromAHigherFloor) {
  const fs::path src = fs::path(VELMORA_SOURCE_DIR) / "src";
  std::ostringstream up;
  std::size_t checked = 0;
  for (const auto& file : source_files(src)) {
    const std::string rel = fs::relative(file, src).generic_string();
    const auto from = floor_of(rel);
    if (!from) continue;
    for (const std::string& inc : quoted_includes(file)) {
      // A bare name is a neighbour in the same folder.
      if (inc.find('/') == std::string::npos) continue;
      const auto to = floor_of(inc);
      ++checked;
      if (!to) {
        up << "  " << rel << " includes \"" << inc << "\" (no floor)\n";
      } else if (!may_include(*from, *to)) {
        up << "  " << rel << " (floor " << from->level << ") includes \"" << inc << "\" (floor " << to->level << ")\n";
      }
    }
  }
  EXPECT_GT(checked, 100u) << "the scan found too few includes; is VELMORA_SOURCE_DIR right?";
  EXPECT_TRUE(up.str().empty()) << "includes that reach up a floor:\n" << up.str();
}

TEST(IncludeFloors, TheRuleItself) {
  const Floor base{1, "base/"}, audio{2, "engine/audio/"}, tracks{4, "engine/tracks/"}, feature{5, "engine/effects/"},
      other_feature{5, "engine/buses/"}, app{6, "engine/app/"}, cli{2, "bin/velmora_cli/"}, db{2, "bin/velmora_db/"};
  EXPECT_TRUE(may_include(app, base));
  EXPECT_TRUE(may_include(feature, tracks));
  EXPECT_FALSE(may_include(other_feature, Floor{5, "engine/sequencing/"}));
  EXPECT_TRUE(may_include(other_feature, feature)) << "effects/ is a declared service";
  EXPECT_FALSE(may_include(feature, other_feature));
  EXPECT_TRUE(may_include(feature, feature));
  EXPECT_FALSE(may_include(tracks, feature));
  EXPECT_FALSE(may_include(audio, tracks));
  EXPECT_FALSE(may_include(base, audio));
  EXPECT_TRUE(may_include(cli, base));
  EXPECT_FALSE(may_include(cli, audio));
  EXPECT_FALSE(may_include(cli, db));
  EXPECT_FALSE(may_include(app, cli));
  EXPECT_EQ(floor_of("engine/loading/vwav/reader.hpp")->level, 3);
  EXPECT_FALSE(floor_of("engine/core/engine.hpp"));
}

}  // namespace
}  // namespace velmora
