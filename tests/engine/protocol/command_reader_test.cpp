/*
 * Checks how a parsed JSON value becomes a Command, from either an object with named members or an
 * array with fields by position. Test input goes through a small helper that parses the text and
 * hands the value over, and the result is a filled record or an exact error text. Tables cover the
 * errors, while separate tests cover limits, rounding, null handling and array length. Messages on
 * this route carry no line or column, since the value no longer knows where it came from.
 */
#include "engine/protocol/command_reader.hpp"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "engine/protocol/json_reader.hpp"

namespace velmora {
namespace {

// Parses and converts in one step. The "parse: " prefix keeps a syntax error apart from a
// conversion error, so a malformed test input cannot pass for an expected message. The value is
// moved, which lets the converter take its contents.
Result<Command> read(const std::string& json) {
  auto v = parse_json(json);
  if (!v) return Err{"parse: " + v.error()};
  return command_from_value(std::move(*v));
}

struct ErrCase {
  std::string json;
  std::string error;
};

// One fixture serves the object, array and scalar tables below, so the same exact-text check
// applies to all three.
class CommandValueErrorTest : public ::testing::TestWithParam<ErrCase> {};

TEST_P(CommandValueErrorTest, FailsWithText) {
  // A result that is unexpectedly ok ends the test at the next line, before its error is read.
  auto r = read(GetParam().json);
  ASSERT_FALSE(r.ok()) << GetParam().json;
  EXPECT_EQ(r.error(), GetParam().error) << GetParam().json;
}

// Numbers fail in two ways: an integer outside the field's range is an invalid value, while a
// floating point number is an invalid type even when whole, as 4.0 is for a u8. Two integer
// spellings arrive as floating point: -0, and 18446744073709551616, which is 2^64 and one past the
// largest u64. Keys are case-sensitive, so "Action" counts as unknown and the required field stays
// missing.
INSTANTIATE_TEST_SUITE_P(
    ObjectForm, CommandValueErrorTest,
    ::testing::Values(
        ErrCase{"{}", "missing field `action`"}, ErrCase{"{\"action\":null}", "invalid type: null, expected a string"},
        ErrCase{"{\"action\":7}", "invalid type: integer `7`, expected a string"},
        ErrCase{"{\"Action\":\"play\"}", "missing field `action`"},
        ErrCase{"{\"Action\":{\"x\":[1]},\"\":null}", "missing field `action`"},
        ErrCase{"{\"action\":\"play\",\"name\":42}", "invalid type: integer `42`, expected a string"},
        ErrCase{"{\"action\":\"play\",\"loop\":\"true\"}", "invalid type: string \"true\", expected a boolean"},
        ErrCase{"{\"action\":\"play\",\"loop\":1}", "invalid type: integer `1`, expected a boolean"},
        ErrCase{"{\"action\":\"midi\",\"midi_channel\":300}", "invalid value: integer `300`, expected u8"},
        ErrCase{"{\"action\":\"midi\",\"midi_channel\":-1}", "invalid value: integer `-1`, expected u8"},
        ErrCase{"{\"action\":\"midi\",\"midi_channel\":4.0}", "invalid type: floating point `4.0`, expected u8"},
        ErrCase{"{\"action\":\"midi\",\"midi_channel\":-0}", "invalid type: floating point `-0.0`, expected u8"},
        ErrCase{"{\"action\":\"r\",\"bit_depth\":65536}", "invalid value: integer `65536`, expected u16"},
        ErrCase{"{\"action\":\"r\",\"sig_top\":4294967296}", "invalid value: integer `4294967296`, expected u32"},
        ErrCase{"{\"action\":\"p\",\"load_timeout_ms\":-5}", "invalid value: integer `-5`, expected u64"},
        ErrCase{"{\"action\":\"p\",\"load_timeout_ms\":18446744073709551616}",
                "invalid type: floating point `1.8446744073709552e19`, expected u64"},
        ErrCase{"{\"action\":\"p\",\"bands\":\"8\"}", "invalid type: string \"8\", expected usize"},
        ErrCase{"{\"action\":\"p\",\"bands\":8.0}", "invalid type: floating point `8.0`, expected usize"},
        ErrCase{"{\"action\":\"p\",\"volume\":\"0.5\"}", "invalid type: string \"0.5\", expected f32"},
        ErrCase{"{\"action\":\"p\",\"volume\":true}", "invalid type: boolean `true`, expected f32"},
        ErrCase{"{\"action\":\"p\",\"volume\":[1]}", "invalid type: sequence, expected f32"},
        ErrCase{"{\"action\":\"tie\",\"parents\":\"a\"}", "invalid type: string \"a\", expected a sequence"},
        ErrCase{"{\"action\":\"tie\",\"parents\":[\"a\",null]}", "invalid type: null, expected a string"},
        ErrCase{"{\"action\":\"tie\",\"parents\":{}}", "invalid type: map, expected a sequence"},
        ErrCase{"{\"action\":\"plays\",\"plays\":{}}", "invalid type: map, expected a sequence"},
        ErrCase{"{\"action\":\"v\",\"vst3_params\":{\"a\":0.5,\"b\":\"x\"}}",
                "invalid type: string \"x\", expected f32"},
        ErrCase{"{\"action\":\"v\",\"vst3_params\":{\"a\":null}}", "invalid type: null, expected f32"},
        ErrCase{"{\"action\":\"v\",\"vst3_params\":[]}", "invalid type: sequence, expected a map"},
        // Keys are visited in ascending order: pan sorts before volume, and a
        // bad field is reported before the missing action.
        ErrCase{"{\"action\":\"p\",\"volume\":\"x\",\"pan\":\"y\"}", "invalid type: string \"y\", expected f32"},
        ErrCase{"{\"volume\":\"x\"}", "invalid type: string \"x\", expected f32"}));

// A value that is neither object nor array is refused as a whole, and the message names the struct
// instead of a field.
INSTANTIATE_TEST_SUITE_P(
    OtherValues, CommandValueErrorTest,
    ::testing::Values(ErrCase{"42", "invalid type: integer `42`, expected struct Command"},
                      ErrCase{"\"play\"", "invalid type: string \"play\", expected struct Command"},
                      ErrCase{"null", "invalid type: null, expected struct Command"},
                      ErrCase{"true", "invalid type: boolean `true`, expected struct Command"},
                      ErrCase{"1.5", "invalid type: floating point `1.5`, expected struct Command"}));

// Null means absent for optional fields but is an error at position 0, since action is required.
// Counting from zero, the 1 after "speak" sits at index 6, a boolean, and the 256 after "midi"
// sits at index 12, a u8.
INSTANTIATE_TEST_SUITE_P(
    ArrayForm, CommandValueErrorTest,
    ::testing::Values(ErrCase{"[]", "invalid length 0, expected struct Command with 178 elements"},
                      ErrCase{"[null]", "invalid type: null, expected a string"},
                      ErrCase{"[7]", "invalid type: integer `7`, expected a string"},
                      ErrCase{"[\"speak\",null,null,null,null,null,1]",
                              "invalid type: integer `1`, expected a boolean"},
                      ErrCase{"[\"midi\",null,null,null,null,null,null,null,null,null,null,null,256]",
                              "invalid value: integer `256`, expected u8"},
                      ErrCase{"[\"midi\",null,null,null,null,null,null,null,null,null,null,null,1.5]",
                              "invalid type: floating point `1.5`, expected u8"}));

// An array whose element `index` is `element` and all others before it null.
std::string array_with(std::size_t index, const std::string& element, std::size_t length = 0) {
  // Position 0 holds the required action, so the helper cannot place an element there and index
  // must be at least 1.
  std::string s = "[\"x\"";
  // Length 0 stands for just long enough, which makes the chosen element the last one. A larger
  // length pads with nulls behind it.
  if (length == 0) length = index + 1;
  // For example, index 2 with element 1 gives ["x",null,1].
  for (std::size_t i = 1; i < length; ++i) s += "," + (i == index ? element : std::string("null"));
  return s + "]";
}

TEST(CommandFromArray, PositionalErrors) {
  struct Case {
    std::size_t index;
    std::string element;
    std::string error;
  };
  // Each index selects a field of a different kind: a text list, a float map, a u64 and an f32.
  // The nested null at 91 shows that null is absent for the field itself but not for a value
  // inside the map.
  const Case cases[] = {
      {43, "\"a\"", "invalid type: string \"a\", expected a sequence"},
      {91, "{\"g\":null}", "invalid type: null, expected f32"},
      {103, "-1", "invalid value: integer `-1`, expected u64"},
      {5, "\"fast\"", "invalid type: string \"fast\", expected f32"},
  };
  for (const auto& c : cases) {
    auto r = read(array_with(c.index, c.element));
    ASSERT_FALSE(r.ok()) << c.index;
    EXPECT_EQ(r.error(), c.error);
  }
}

// Indexes start at zero, so index 177 makes an array of 178 elements and index 178 makes one of
// 179.
TEST(CommandFromArray, LengthRules) {
  // 178 elements are fine; 179 good ones report the length.
  auto full = read(array_with(177, "\"expr\""));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->pitch_expr, "expr");
  auto over = read(array_with(178, "1"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "invalid length 179, expected fewer elements in array");
  // A bad element among the first 178 wins over the length.
  auto bad = read(array_with(5, "\"fast\"", 179));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "invalid type: string \"fast\", expected f32");
}

TEST(CommandFromArray, PositionsFillFields) {
  auto only = read("[\"play\"]");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(only->action, "play");
  // Comparing whole records also checks that every field the array did not reach stayed absent.
  EXPECT_EQ(*only, Command{"play"});

  // The null leaves name absent yet still uses up its position, so the third element lands in
  // file.
  auto gap = read("[\"play\",null,\"a.wav\"]");
  ASSERT_TRUE(gap.ok());
  EXPECT_FALSE(gap->name.has_value());
  EXPECT_EQ(gap->file, "a.wav");

  auto flag = read(array_with(6, "true"));
  ASSERT_TRUE(flag.ok());
  EXPECT_EQ(flag->interrupt, true);

  // 255 is the largest value a u8 accepts; 256 is refused in the error table.
  auto u8 = read(array_with(12, "255"));
  ASSERT_TRUE(u8.ok());
  EXPECT_EQ(u8->midi_channel, 255);

  auto vol = read(array_with(22, "2"));
  ASSERT_TRUE(vol.ok());
  EXPECT_EQ(vol->volume, 2.0f);
  // 16777217 is 2^24 + 1, which a 32-bit float cannot hold. It is rounded to 16777216 instead of
  // being refused.
  auto big = read(array_with(22, "16777217"));
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->volume, 16777216.0f);

  // This list keeps its elements as raw JSON, so a number, a text and an object may stand side by
  // side.
  auto plays = read(array_with(72, "[1,\"t\",{\"a\":2}]"));
  ASSERT_TRUE(plays.ok());
  ASSERT_TRUE(plays->plays.has_value());
  ASSERT_EQ(plays->plays->size(), 3u);
  EXPECT_EQ((*plays->plays)[0], 1);
  EXPECT_EQ((*plays->plays)[1], "t");
  EXPECT_EQ((*plays->plays)[2], nlohmann::json::parse("{\"a\":2}"));
}

// One large object covers the accepted edges of each kind. The members "unknown", "Volume" and
// "interval" match no key, so their contents are not type-checked and cause no error.
TEST(CommandFromObject, FieldValues) {
  auto r = read(
      "{\"action\":\"play\",\"name\":\"\",\"volume\":16777217,\"pan\":-0.5,\"pitch\":1e39,\"semitones\":-1e39,"
      "\"loop\":false,\"load_timeout_ms\":2500,\"ytdlp_timeout_ms\":18446744073709551615,\"midi_channel\":0,"
      "\"cc_volume\":255,\"bit_depth\":65535,\"sig_top\":4294967295,\"bands\":8,\"parents\":[],"
      "\"plays\":[1,\"t\",{\"a\":[true]}],\"vst3_params\":{},\"file\":null,\"unknown\":[{\"deep\":[1,2]}],"
      "\"Volume\":\"x\",\"interval\":\"0.1\",\"fadein\":-3}");
  ASSERT_TRUE(r.ok()) << r.error();
  const Command& c = *r;
  EXPECT_EQ(c.action, "play");
  // An empty text is present, unlike the null given for file below, which leaves that field
  // absent.
  EXPECT_EQ(c.name, "");
  EXPECT_EQ(c.volume, 16777216.0f);
  EXPECT_EQ(c.pan, -0.5f);
  // 1e39 is beyond the largest 32-bit float, about 3.4e38, so narrowing yields infinity and no
  // error. The negative case behaves alike.
  EXPECT_EQ(c.pitch, INFINITY);
  EXPECT_EQ(c.semitones, -INFINITY);
  EXPECT_EQ(c.fadein, -3.0f);
  EXPECT_EQ(c.loop, false);
  EXPECT_EQ(c.load_timeout_ms, 2500u);
  // This is 2^64 - 1, the top of the range. It must survive exactly, which a detour through a
  // double would not allow.
  EXPECT_EQ(c.ytdlp_timeout_ms, 18446744073709551615ull);
  EXPECT_EQ(c.midi_channel, 0);
  EXPECT_EQ(c.cc_volume, 255);
  EXPECT_EQ(c.bit_depth, 65535);
  EXPECT_EQ(c.sig_top, 4294967295u);
  EXPECT_EQ(c.bands, 8u);
  ASSERT_TRUE(c.parents.has_value());
  // Empty lists and maps count as given, so the optional is set and holds an empty container.
  EXPECT_TRUE(c.parents->empty());
  ASSERT_TRUE(c.vst3_params.has_value());
  EXPECT_TRUE(c.vst3_params->empty());
  ASSERT_TRUE(c.plays.has_value());
  EXPECT_EQ(c.plays->size(), 3u);
  EXPECT_FALSE(c.file.has_value());
  EXPECT_FALSE(c.stream.has_value());
  EXPECT_FALSE(c.loops.has_value());
}

// Equality with a record built from the action alone covers the other fields without naming them.
TEST(CommandFromObject, OnlyActionLeavesEverythingAbsent) {
  auto r = read("{\"action\":\"status\"}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Command{"status"});
}

// Map values follow the rule for float fields, so the integers 1 and -2 are accepted beside 0.5.
TEST(CommandFromObject, MapValues) {
  auto r = read("{\"action\":\"v\",\"vst3_params\":{\"gain\":1,\"mix\":0.5,\"x\":-2}}");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->vst3_params.has_value());
  const auto& m = *r->vst3_params;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at("gain"), 1.0f);
  EXPECT_EQ(m.at("mix"), 0.5f);
  EXPECT_EQ(m.at("x"), -2.0f);
}

// The helper above always moves its value, so the copying overload is called directly here.
// Reading name from the input afterwards shows that its text was not moved out.
TEST(CommandFromValue, ConstOverloadLeavesInputIntact) {
  const nlohmann::json v = nlohmann::json::parse("{\"action\":\"play\",\"name\":\"a\"}");
  auto r = command_from_value(v);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(v["name"], "a");
}

}  // namespace
}  // namespace velmora
