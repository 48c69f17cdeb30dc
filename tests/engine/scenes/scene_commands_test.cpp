// The command files a scene start reports as missing.
#include "engine/scenes/scene_commands.hpp"

#include <set>

#include <gtest/gtest.h>

namespace velmora {
namespace {

SceneState state(std::string name, std::optional<std::string> enter, std::optional<std::string> exit) {
  SceneState s;
  s.name = std::move(name);
  s.enter = std::move(enter);
  s.exit = std::move(exit);
  return s;
}

TEST(MissingCommandFiles, EachMissingFileOnceInStateOrderEnterBeforeExit) {
  const std::set<std::string> present = {"here.txt", "also.txt"};
  const auto exists = [&](const std::string& f) { return present.count(f) != 0; };
  struct Case {
    std::vector<SceneState> states;
    std::vector<std::string> missing;
  };
  const std::vector<Case> cases = {
      {{state("a", "here.txt", std::nullopt)}, {}},
      {{state("a", std::nullopt, std::nullopt)}, {}},
      {{state("a", "gone.txt", "also.txt")}, {"gone.txt"}},
      {{state("a", "x.txt", "y.txt")}, {"x.txt", "y.txt"}},
      // The same file in two places, and in two states, is named once.
      {{state("a", "x.txt", "x.txt"), state("b", "x.txt", "here.txt")}, {"x.txt"}},
      // States in the order of their names.
      {{state("b", "b.txt", std::nullopt), state("a", "here.txt", "a.txt")}, {"a.txt", "b.txt"}},
      // An empty name is a file that is not there either.
      {{state("a", "", std::nullopt)}, {""}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SceneDef def;
    def.name = "s";
    for (const auto& st : cases[i].states) def.states[st.name] = st;
    def.start = def.states.begin()->first;
    EXPECT_EQ(missing_command_files(def, exists), cases[i].missing) << "case " << i;
  }
}

}  // namespace
}  // namespace velmora
