// Effect preset files and occlusion zone files over arbitrary text.
// fuzz-sources: src/engine/effects/effect_preset_file.cpp src/engine/buses/zone_file.cpp src/engine/tracks/track_values.cpp src/engine/tracks/timed_ramp.cpp src/engine/protocol/*.cpp src/base/text.cpp src/base/file_text.cpp src/base/float_text.cpp src/base/duration.cpp src/base/replace_file.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/buses/zone_file.hpp"
#include "engine/effects/effect_preset_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_effect_preset("fuzz.json", text);
  (void)parse_zone_text("fuzz.json", text);
  return 0;
}
