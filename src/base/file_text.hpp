#pragma once
// Reading and writing the whole text of definition files: command files,
// scene, object, script and preset files. Paths are used as given.
#include <string>

#include "base/result.hpp"

namespace velmora {

// The whole file as UTF-8 text, or the system's description of the failure.
// A path holding a NUL byte fails with "file name contains a NUL byte".
Result<std::string> read_whole_text(const std::string& path);

// Replaces the file whole with `text` (see base/replace_file.hpp: a failure
// leaves the old file as it was); the system's description of the failure
// otherwise.
Result<void> write_whole_text(const std::string& path, const std::string& text);

// True when the file system has an entry at the path (links followed).
bool path_exists(const std::string& path);

}  // namespace velmora
