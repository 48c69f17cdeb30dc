// The request road of a socket line: UTF-8 check, trimming, the JSON value
// reader, range rewriting and the Command reader; a Command that was read is
// written back as JSON and must read again.
// fuzz-sources: src/engine/protocol/*.cpp src/base/text.cpp src/base/float_text.cpp src/base/duration.cpp
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/text.hpp"
#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/command_text.hpp"
#include "engine/protocol/command_writer.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/range_values.hpp"
#include "engine/protocol/request_text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(raw)) return 0;  // the connection's reader stops there
  const std::string_view text = trim_unicode_ws(raw);
  auto value = parse_json(text);
  if (!value) return 0;
  RangeRng rng(1);
  auto c = command_from_value(expand_range_values(std::move(*value), std::nullopt, rng).value);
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
  return 0;
}
