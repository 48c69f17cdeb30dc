#pragma once
// The process-wide HRTF state: the path of the HRIR sphere file and a cache
// of loaded spheres, one per output sample rate (their responses resampled
// to that rate and transformed for the renderers). Created on first use and
// never destroyed.
#include <cstdint>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "engine/tracks/hrtf_renderer.hpp"

namespace velmora {

inline constexpr const char* kDefaultHrtfPath = "assets/hrtf/IRC_1002_C.bin";

// Replaces the sphere path, then empties the cache (the two locks one after
// the other). Renderers that exist keep their sphere; only those prepared
// afterwards read the new file.
void set_hrtf_sphere_path(std::string path);
std::string hrtf_sphere_path();

// The sphere for `rate`: from the cache, else read from the current path
// (a relative path that names nothing in the working directory is tried
// beside the program), resampled to `rate` and cached. The file is read without holding a lock of
// the state; a sphere read from a path that has been replaced meanwhile is
// returned but not cached. Fails with "Failed to load HRTF sphere from '{}':
// {}" (path, the reader's description). Reads files: never on the audio
// thread.
Result<std::shared_ptr<const HrtfFilterBank>> hrtf_sphere_for_rate(std::uint32_t rate);

// How many rates the cache holds.
std::size_t hrtf_cache_size();

}  // namespace velmora
