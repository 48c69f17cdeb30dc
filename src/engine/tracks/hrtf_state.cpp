#include "engine/tracks/hrtf_state.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "base/exe_dir.hpp"

namespace velmora {

namespace {

struct HrtfState {
  std::shared_mutex path_lock;
  std::string sphere_path = kDefaultHrtfPath;
  std::uint64_t path_generation = 0;  // under path_lock

  std::shared_mutex cache_lock;
  std::map<std::uint32_t, std::shared_ptr<const HrtfFilterBank>> sphere_cache;
  std::uint64_t cache_generation = 0;  // the path generation the cache holds spheres of
};

// hrtf_state_init: the first use builds the state; it lives to the end of
// the process (never destroyed, so late users at exit stay safe).
HrtfState& hrtf_state() {
  static HrtfState* state = new HrtfState();
  return *state;
}

}  // namespace

void set_hrtf_sphere_path(std::string path) {
  HrtfState& s = hrtf_state();
  std::uint64_t gen;
  {
    std::unique_lock lk(s.path_lock);
    s.sphere_path = std::move(path);
    gen = ++s.path_generation;
  }
  std::unique_lock lk(s.cache_lock);
  s.sphere_cache.clear();
  s.cache_generation = gen;
}

std::string hrtf_sphere_path() {
  HrtfState& s = hrtf_state();
  std::shared_lock lk(s.path_lock);
  return s.sphere_path;
}

Result<std::shared_ptr<const HrtfFilterBank>> hrtf_sphere_for_rate(std::uint32_t rate) {
  HrtfState& s = hrtf_state();
  {
    std::shared_lock lk(s.cache_lock);
    auto it = s.sphere_cache.find(rate);
    if (it != s.sphere_cache.end()) return it->second;
  }
  std::string path;
  std::uint64_t gen;
  {
    std::shared_lock lk(s.path_lock);
    path = s.sphere_path;
    gen = s.path_generation;
  }
  auto fail = [&](const std::string& why) { return err("Failed to load HRTF sphere from '" + path + "': " + why); };
  // A relative path is tried against the working directory, then beside the
  // program (where the build puts the default file).
  auto sphere = read_hrtf_sphere(path, rate);
  if (!sphere) {
    const auto candidates = asset_path_candidates(path);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
      std::error_code ec;
      if (!std::filesystem::exists(candidates[i], ec)) continue;
      auto beside = read_hrtf_sphere(candidates[i], rate);
      if (!beside) return err("Failed to load HRTF sphere from '" + candidates[i] + "': " + beside.error());
      sphere = std::move(beside);
      break;
    }
  }
  if (!sphere) return fail(sphere.error());
  auto bank = HrtfFilterBank::build(std::move(sphere.value()));
  if (!bank) return fail(bank.error());
  {
    std::unique_lock lk(s.cache_lock);
    // A path change after the path was read leaves this sphere uncached.
    if (s.cache_generation == gen) s.sphere_cache[rate] = bank.value();
  }
  return bank.value();
}

std::size_t hrtf_cache_size() {
  HrtfState& s = hrtf_state();
  std::shared_lock lk(s.cache_lock);
  return s.sphere_cache.size();
}

}  // namespace velmora
