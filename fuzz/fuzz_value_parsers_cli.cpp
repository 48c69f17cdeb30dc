// The client's option value parsers over arbitrary text. The first line names
// the parser (float, int, bool, typed, list, json); the rest is the option
// text.
// fuzz-sources: src/bin/velmora_cli/args.cpp src/bin/velmora_cli/cli_parser.cpp src/bin/velmora_cli/client_api.cpp src/bin/velmora_cli/grammar.cpp src/bin/velmora_cli/payload_batch.cpp src/bin/velmora_cli/payload_dispatch.cpp src/bin/velmora_cli/payload_effects.cpp src/bin/velmora_cli/payload_misc.cpp src/bin/velmora_cli/payload_play.cpp src/bin/velmora_cli/session_line.cpp src/bin/velmora_cli/subcommands.cpp src/bin/velmora_cli/value_parsers.cpp src/base/*.cpp
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/float_text.hpp"
#include "bin/velmora_cli/value_parsers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::cli;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nl = all.find('\n');
  const std::string_view kind = all.substr(0, nl == std::string_view::npos ? all.size() : nl);
  const std::string text(nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1));
  if (kind == "float") {
    (void)parse_float_or_range(text, 1.0f);
    // A range's text is given back only for a range.
    auto e = parse_float_with_expr(text, 0.5f);
    if (e && e->expr && text.find(',') == std::string::npos) std::abort();
  } else if (kind == "int") {
    (void)parse_int_or_range(text);
  } else if (kind == "bool") {
    (void)parse_bool_text(text);
  } else if (kind == "typed") {
    (void)typed_json_value(text);
  } else if (kind == "list") {
    for (const auto& piece : split_comma_list(text))
      if (piece.empty()) std::abort();
  } else {
    (void)read_json_bounded(text);
  }
  // Every parser sees every text too.
  (void)parse_float_or_range(std::string(all));
  (void)parse_int_or_range(std::string(all));
  (void)parse_bool_text(std::string(all));
  (void)typed_json_value(all);
  (void)velmora::plain_decimal_text(static_cast<float>(size) / 3.0f);
  return 0;
}
