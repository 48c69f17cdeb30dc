#pragma once
// The process-wide HRIR sphere file path. Replacing it drops every cached
// renderer so later ones read the new file.
#include <string>

namespace velmora {

void set_hrtf_sphere_path(std::string path);
std::string hrtf_sphere_path();

}  // namespace velmora
