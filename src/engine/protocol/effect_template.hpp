#pragma once
// An effect as a request or a file describes it: its kind and the command
// fields that carry its parameters. Buses and the master chain keep these
// templates and build processors from them.
#include <string>

#include "engine/protocol/command.hpp"

namespace velmora {

struct BusEffectTemplate {
  std::string kind;
  Command params;
};

}  // namespace velmora
