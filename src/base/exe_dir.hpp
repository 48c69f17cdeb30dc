#pragma once
// The directory of the running program, for assets that ship beside it.
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// Sets the executable directory once (from /proc/self/exe); later calls do
// nothing. Never fails.
void init_exe_dir();
std::optional<std::string> exe_dir();
// The name alone when absolute; else the name, then the name under the
// executable directory (when known and different).
std::vector<std::string> asset_path_candidates(const std::string& name);
// For tests: candidates against a given directory.
std::vector<std::string> asset_path_candidates_in(const std::optional<std::string>& dir, const std::string& name);

}  // namespace velmora
