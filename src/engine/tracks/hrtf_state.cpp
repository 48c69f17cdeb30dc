#include "engine/tracks/hrtf_state.hpp"

#include <mutex>
#include <shared_mutex>

namespace velmora {

namespace {
std::shared_mutex g_path_lock;
std::string g_path = "assets/hrtf/IRC_1002_C.bin";
}  // namespace

void set_hrtf_sphere_path(std::string path) {
  std::unique_lock lk(g_path_lock);
  g_path = std::move(path);
}

std::string hrtf_sphere_path() {
  std::shared_lock lk(g_path_lock);
  return g_path;
}

}  // namespace velmora
