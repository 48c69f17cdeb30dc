#pragma once
// Registered objects and running scenes.
#include <map>
#include <string>

#include "base/cell.hpp"

namespace velmora {

struct ObjectDef {
  std::string name;
};

struct SceneHandle {
  std::string name;
};

struct SceneState {
  RwCell<std::map<std::string, ObjectDef>> object_registry;
  RwCell<std::map<std::string, SceneHandle>> scene_registry;
};

}  // namespace velmora
