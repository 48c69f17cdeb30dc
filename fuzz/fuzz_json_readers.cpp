// libFuzzer target for the JSON text readers: the value parser, the Command
// readers of both roads, range rewriting and the file records.
// Build: clang++-14 -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Isrc \
//   fuzz/fuzz_json_readers.cpp src/engine/protocol/*.cpp src/base/text.cpp src/base/float_text.cpp
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/command_writer.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/range_values.hpp"
#include "engine/protocol/automation_point.hpp"
#include "engine/protocol/command_text.hpp"
#include "engine/protocol/request_text.hpp"
#include "engine/protocol/gain_manifest_entry.hpp"
#include "engine/protocol/object_file.hpp"
#include "engine/protocol/preset.hpp"
#include "engine/protocol/scene_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parse_json(text)) {
    RangeRng rng(1);
    auto c = command_from_value(expand_range_values(std::move(*v), std::nullopt, rng).value);
    if (c) {
      JsonPrettyWriter w;
      serialize_command(*c, w);
      auto back = command_from_text(w.out);
      // Non-finite map values are written as null, which the map refuses.
      bool finite_map = true;
      if (c->vst3_params) {
        for (const auto& [k, f] : *c->vst3_params) finite_map = finite_map && std::isfinite(f);
      }
      if (!back && finite_map) __builtin_trap();
    }
  }
  // The one-pass request road gives the value road's command or error, and
  // leaves the generator where the value road leaves it.
  {
    RangeRng one(7), two(7);
    auto a = command_from_request_text(text, one);
    auto b = command_from_request_value_road(text, two);
    if (a.ok() != b.ok()) __builtin_trap();
    if (a.ok()) {
      JsonPrettyWriter wa, wb;
      serialize_command(*a, wa);
      serialize_command(*b, wb);
      if (wa.out != wb.out) __builtin_trap();
    } else if (a.error() != b.error()) {
      __builtin_trap();
    }
    if (one() != two()) __builtin_trap();
  }
  (void)command_from_text(text);
  (void)parse_preset(text);
  (void)read_scene_file(text);
  (void)read_automation_points(text);
  (void)parse_object_file(text);
  (void)parse_gain_manifest(text);
  return 0;
}
