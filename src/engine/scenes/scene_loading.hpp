#pragma once
// Finding a scene file and loading it into a definition with every default
// and clamp applied.
#include <optional>
#include <string>

#include "base/result.hpp"
#include "engine/scenes/scene_types.hpp"

namespace velmora {

// The given file when something exists there; else (unless a file was given
// and the name is empty) the first existing of "scenes/{}.json",
// "scene/{}.json", "{}.json"; else nothing.
std::optional<std::string> find_scene_file(const std::string& name, const std::optional<std::string>& file);

// Reads and converts the scene file at `path`; `name` is only stored.
Result<SceneDef> load_scene(const std::string& name, const std::string& path);

}  // namespace velmora
