// The engine's JSON file records: presets, scene files, automation points,
// object files and gain manifests, over arbitrary text.
// fuzz-sources: src/engine/protocol/*.cpp src/base/text.cpp src/base/float_text.cpp src/base/duration.cpp
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/protocol/automation_point.hpp"
#include "engine/protocol/gain_manifest_entry.hpp"
#include "engine/protocol/object_file.hpp"
#include "engine/protocol/preset.hpp"
#include "engine/protocol/scene_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_preset(text);
  (void)read_scene_file(text);
  (void)read_automation_points(text);
  (void)parse_object_file(text);
  (void)parse_gain_manifest(text);
  return 0;
}
