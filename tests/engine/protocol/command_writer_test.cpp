/*
 * Checks the JSON text that serialize_command and the value and string helpers append to a writer,
 * first byte for byte and then by reading it back. rich_command supplies one command full of
 * awkward values; it is compared with a stored data file and also goes through expect_round_trip,
 * which feeds the text to both the text reader and the in-memory value reader. A writer keeps its
 * output and depth between calls, so the tests take a fresh one for each document.
 */
#include "engine/protocol/command_writer.hpp"

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/protocol/command_reader.hpp"
#include "engine/protocol/command_text.hpp"
#include "engine/protocol/json_reader.hpp"

namespace velmora {
namespace {

// Binary mode keeps line endings unchanged for the byte comparison. A file that can't be opened
// gives an empty string, so the caller's comparison is what fails.
std::string read_data(const std::string& name) {
  std::ifstream in(std::string(VELMORA_TEST_DATA_DIR) + "/command/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

Command rich_command() {
  Command c{"play"};
  c.name = "a \"q\" \\ \t\n/\xC3\xA9\x01";
  c.rate = 1.5e-7f;
  c.volume = 0.1f;
  c.pan = -0.0f;
  // Infinity has no JSON form and comes out as null, so the round-trip test has to clear this
  // field in its expected command.
  c.pitch = INFINITY;
  c.fadein = 1e13f;
  c.loop = false;
  c.stream = true;
  c.midi_channel = 7;
  c.load_timeout_ms = 18446744073709551615ull;
  c.parents = std::vector<std::string>{"a", "b"};
  c.plays = std::vector<nlohmann::json>{
      1, -2, 0.5, "x", nlohmann::json::parse(R"({"k":[true],"a":{}})"), nlohmann::json::array()};
  c.loops = std::vector<nlohmann::json>{};
  c.vst3_params = std::unordered_map<std::string, float>{{"g", 0.5f}};
  c.bands = 0;
  c.tempo = 120.0f;
  return c;
}

TEST(CommandWriter, MatchesTheGoldenFiles) {
  JsonPrettyWriter w;
  serialize_command(rich_command(), w);
  EXPECT_EQ(w.out, read_data("serialized_command.json"));
  EXPECT_EQ(w.depth, 0u);
  EXPECT_TRUE(w.has_value);

  JsonPrettyWriter a;
  serialize_command(Command{"status"}, a);
  EXPECT_EQ(a.out, read_data("serialized_action_only.json"));
}

TEST(CommandWriter, IndentsAtTheCallersDepth) {
  JsonPrettyWriter w;
  // At two spaces a level, depth 5 puts members at (5 + 1) * 2 = 12 spaces and the closing brace
  // at 5 * 2 = 10. The opening brace gets no indent.
  w.depth = 5;
  Command c{"reverb"};
  c.parents = std::vector<std::string>{"p"};
  serialize_command(c, w);
  EXPECT_EQ(w.depth, 5u);
  EXPECT_EQ(w.out.substr(0, 2 + 12 + 8), "{\n" + std::string(12, ' ') + "\"action\"");
  EXPECT_NE(w.out.find("\n" + std::string(12, ' ') + "\"parents\": [\n" + std::string(14, ' ') + "\"p\"\n" +
                       std::string(12, ' ') + "],"),
            std::string::npos);
  EXPECT_EQ(w.out.substr(w.out.size() - 12), "\n" + std::string(10, ' ') + "}");
}

TEST(CommandWriter, StringEscapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The explicit length 3 keeps the leading NUL, which would otherwise end the literal at once.
  // 0x7f, the slash and UTF-8 bytes are written unescaped.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\u0000\\u001f\x7f\""},
      {"/\xE2\x82\xAC", "\"/\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
    auto back = parse_json(out);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(back->get<std::string>(), c.text);
  }
}

TEST(CommandWriter, ValueListNumbers) {
  JsonPrettyWriter w;
  write_json_value(w, nlohmann::json::parse("[18446744073709551615,-9223372036854775808,1e16,0.000001,2.0]"));
  EXPECT_EQ(w.out, "[\n  18446744073709551615,\n  -9223372036854775808,\n  1e+16,\n  1e-6,\n  2.0\n]");
}

void expect_round_trip(const Command& c, const Command& expected) {
  JsonPrettyWriter w;
  serialize_command(c, w);
  auto text_road = command_from_text(w.out);
  ASSERT_TRUE(text_road.ok()) << text_road.error();
  EXPECT_EQ(*text_road, expected);
  auto value = parse_json(w.out);
  ASSERT_TRUE(value.ok()) << value.error();
  auto value_road = command_from_value(std::move(*value));
  ASSERT_TRUE(value_road.ok()) << value_road.error();
  EXPECT_EQ(*value_road, expected);
}

TEST(CommandWriter, RoundTripsThroughBothReaders) {
  Command c = rich_command();
  Command expected = c;
  expected.pitch.reset();  // an infinite value is written as null
  expect_round_trip(c, expected);

  Command several{"x"};
  several.vst3_params = std::unordered_map<std::string, float>{{"a", 1.0f}, {"b", NAN}, {"c", 0.1f}, {"d", -3e30f}};
  several.parents = std::vector<std::string>{};
  several.formant = false;
  JsonPrettyWriter w;
  serialize_command(several, w);
  auto back = command_from_text(w.out);
  // A NaN in the map is written as null, which the map reader refuses.
  ASSERT_FALSE(back.ok());
  // The 33 characters end just before the position, so the check doesn't depend on where the entry
  // lands in the unordered map's output.
  EXPECT_EQ(back.error().substr(0, 33), "invalid type: null, expected f32 ");
  several.vst3_params->erase("b");
  expect_round_trip(several, several);
}

TEST(CommandWriter, EveryFloatReadsBackExactly) {
  // Includes the edges of float: 2^24, the smallest subnormal (1e-45) and the largest finite
  // value. The comparison is exact, so losing one digit in the text would show.
  const float values[] = {0.1f, 1.0f / 3.0f, 16777216.0f, 1e-45f, 3.4028235e38f, -1e13f, 1e12f, 0.000001f, 1e-7f};
  for (float v : values) {
    Command c{"x"};
    c.volume = v;
    expect_round_trip(c, c);
  }
}

}  // namespace
}  // namespace velmora
