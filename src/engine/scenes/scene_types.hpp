#pragma once
// Registered objects and running scenes.
#include <string>

namespace velmora {

struct ObjectDef {
  std::string name;
};

struct SceneHandle {
  std::string name;
};

}  // namespace velmora
