#pragma once
// A loaded VBANK archive.
#include <string>

namespace velmora {

struct Bank {
  std::string path;
};

}  // namespace velmora
