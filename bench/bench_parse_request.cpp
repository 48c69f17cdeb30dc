// Reading requests from text to Command, for a minimal request, a typical
// play with a range value and an object of all 178 keys:
//   RequestText   the request road the server takes (one pass over the text)
//   ValueRoad     the same results through an in-memory value (parse, range
//                 rewriting, value reader), the road it replaced
//   CommandFromText  the one-pass record reader (no range rewriting)
//   Nlohmann      nlohmann's parse of the same line alone, for scale
#include <string>

#include <benchmark/benchmark.h>

#include "engine/protocol/command.hpp"
#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/command_text.hpp"
#include "engine/protocol/command_writer.hpp"
#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/range_values.hpp"
#include "engine/protocol/request_text.hpp"

namespace {

using namespace velmora;

const std::string kMinimal = R"({"action":"status"})";
const std::string kPlay =
    R"({"action":"play","name":"rain","file":"sounds/rain*.ogg","volume":"0.4,0.7","pan":-0.25,"fadein":1.5,"loop":true,"priority":"high"})";

std::string all_keys() {
  Command c{"play"};
  for_each_command_field(c, [](std::string_view, auto&) {});
  c.name = "n";
  c.volume = 0.5f;
  c.parents = std::vector<std::string>{"a"};
  c.plays = std::vector<nlohmann::json>{nlohmann::json::object({{"action", "play"}})};
  c.vst3_params = std::unordered_map<std::string, float>{{"g", 1.0f}};
  c.bands = 8;
  JsonPrettyWriter w;
  serialize_command(c, w);
  return w.out;
}
const std::string kAllKeys = all_keys();

void value_road(benchmark::State& state, const std::string& text) {
  RangeRng rng(1);
  for (auto _ : state) {
    auto v = parse_json(text);
    auto c = command_from_value(expand_range_values(std::move(*v), std::nullopt, rng).value);
    benchmark::DoNotOptimize(c);
  }
}

void request_road(benchmark::State& state, const std::string& text) {
  RangeRng rng(1);
  for (auto _ : state) {
    auto c = command_from_request_text(text, rng);
    if (!c) state.SkipWithError(c.error().c_str());
    benchmark::DoNotOptimize(c);
  }
}

void nlohmann_parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto v = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
}

void text_road(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto c = command_from_text(text);
    benchmark::DoNotOptimize(c);
  }
}

void BM_RequestText_Minimal(benchmark::State& s) { request_road(s, kMinimal); }
void BM_RequestText_PlayWithRange(benchmark::State& s) { request_road(s, kPlay); }
void BM_RequestText_All178Keys(benchmark::State& s) { request_road(s, kAllKeys); }
void BM_ValueRoad_Minimal(benchmark::State& s) { value_road(s, kMinimal); }
void BM_ValueRoad_PlayWithRange(benchmark::State& s) { value_road(s, kPlay); }
void BM_ValueRoad_All178Keys(benchmark::State& s) { value_road(s, kAllKeys); }
void BM_Nlohmann_Minimal(benchmark::State& s) { nlohmann_parse(s, kMinimal); }
void BM_Nlohmann_PlayWithRange(benchmark::State& s) { nlohmann_parse(s, kPlay); }
void BM_Nlohmann_All178Keys(benchmark::State& s) { nlohmann_parse(s, kAllKeys); }
void BM_CommandFromText_Minimal(benchmark::State& s) { text_road(s, kMinimal); }
void BM_CommandFromText_Play(benchmark::State& s) {
  text_road(s, R"({"action":"play","name":"rain","file":"a.ogg","volume":0.5,"pan":-0.25})");
}
void BM_CommandFromText_All178Keys(benchmark::State& s) { text_road(s, kAllKeys); }

// Peers side by side: each request on both roads and nlohmann's parse alone.
BENCHMARK(BM_Nlohmann_Minimal);
BENCHMARK(BM_RequestText_Minimal);
BENCHMARK(BM_ValueRoad_Minimal);
BENCHMARK(BM_Nlohmann_PlayWithRange);
BENCHMARK(BM_RequestText_PlayWithRange);
BENCHMARK(BM_ValueRoad_PlayWithRange);
BENCHMARK(BM_Nlohmann_All178Keys);
BENCHMARK(BM_RequestText_All178Keys);
BENCHMARK(BM_ValueRoad_All178Keys);
BENCHMARK(BM_CommandFromText_Minimal);
BENCHMARK(BM_CommandFromText_Play);
BENCHMARK(BM_CommandFromText_All178Keys);

}  // namespace

BENCHMARK_MAIN();
