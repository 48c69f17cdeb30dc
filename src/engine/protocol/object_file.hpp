#pragma once
// Object files: the named options of an object, each a command file path.
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

namespace velmora {

struct ObjectFile {
  std::unordered_map<std::string, std::string> options;  // no order
};

// The whole text of an object file: {"options": {...}} or [{...}].
Result<ObjectFile> parse_object_file(std::string_view text);

}  // namespace velmora
