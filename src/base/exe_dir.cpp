/*
 * Lists the places to look for an asset: the name as given, then the same name beside the running
 * program, whose folder is looked up once and cached.
 */
#include "base/exe_dir.hpp"

#include <filesystem>
#include <mutex>

namespace velmora {

namespace {
std::once_flag g_once;
std::optional<std::string> g_dir;
}  // namespace

void init_exe_dir() {
  std::call_once(g_once, [] {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    // A failure is final: g_dir stays empty and call_once does not run this again, so just the
    // name as given is offered from then on.
    if (ec || !p.has_parent_path()) return;
    g_dir = p.parent_path().string();
  });
}

std::optional<std::string> exe_dir() {
  init_exe_dir();
  return g_dir;
}

std::vector<std::string> asset_path_candidates_in(const std::optional<std::string>& dir, const std::string& name) {
  if (!name.empty() && name[0] == '/') return {name};
  std::vector<std::string> out{name};
  if (dir) {
    // With dir "." and name "a.wav" the join "./a.wav" normalises to the same path, so it is not
    // listed twice.
    std::filesystem::path joined = std::filesystem::path(*dir) / name;
    // Compared component by component.
    if (joined.lexically_normal() != std::filesystem::path(name).lexically_normal() &&
        joined != std::filesystem::path(name))
      out.push_back(joined.string());
  }
  return out;
}

std::vector<std::string> asset_path_candidates(const std::string& name) {
  return asset_path_candidates_in(exe_dir(), name);
}

}  // namespace velmora
