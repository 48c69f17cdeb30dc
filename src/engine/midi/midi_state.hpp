#pragma once
// The MIDI side's state: the registered SoundFonts (handlers in
// soundfont_registry.hpp).
#include <string>
#include <vector>

#include "base/cell.hpp"

namespace velmora {

struct SoundfontRegistry {
  std::vector<std::string> paths;  // in registration order
};

struct MidiState {
  RwCell<SoundfontRegistry> soundfont_registry;
};

}  // namespace velmora
