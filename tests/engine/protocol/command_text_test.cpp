/*
 * Covers reading a Command straight from JSON text, without building a JSON value for the whole
 * document first. Errors found this way end with a line and column, and syntax and field errors
 * surface in the order the text is read. Further tests limit the array length and the nesting
 * depth, and check that a reader stops right behind the command. The last tests run the same input
 * through the value route, to fix where both agree and where they differ.
 */
#include "engine/protocol/command_text.hpp"

#include <string>

#include <gtest/gtest.h>

#include "engine/protocol/command_reader.hpp"

namespace velmora {
namespace {

struct TextErr {
  std::string text;
  std::string error;
};

class CommandTextErrorTest : public ::testing::TestWithParam<TextErr> {};

// The whole message is compared, so a shift of one column fails even when the wording is right.
TEST_P(CommandTextErrorTest, FailsWithPositionedText) {
  auto r = command_from_text(GetParam().text);
  ASSERT_FALSE(r.ok()) << GetParam().text;
  EXPECT_EQ(r.error(), GetParam().error);
}

// Columns count from 1 and name the last byte consumed. In the row with "0.3" the faulty text
// fills columns 21 to 25, so its closing quote is reported. An unexpected array is reported before
// its bracket is consumed, hence column 11 in the two-line row. A duplicate is found as soon as
// the second key has been read, and a first value of null still counts: the second "mix" ends at
// column 30.
INSTANTIATE_TEST_SUITE_P(
    Table, CommandTextErrorTest,
    ::testing::Values(
        TextErr{"{}", "missing field `action` at line 1 column 1"},
        TextErr{"{ }", "missing field `action` at line 1 column 2"},
        TextErr{R"({"Action":"x"})", "missing field `action` at line 1 column 13"},
        TextErr{R"({"action":null})", "invalid type: null, expected a string at line 1 column 14"},
        TextErr{R"({"action":"x","mix":"0.3"})", "invalid type: string \"0.3\", expected f32 at line 1 column 25"},
        TextErr{R"({"action":"a","action":"b"})", "duplicate field `action` at line 1 column 22"},
        TextErr{R"({"action":"x","mix":null,"mix":0.5})", "duplicate field `mix` at line 1 column 30"},
        TextErr{R"({"action":"m","midi_channel":300})",
                "invalid value: integer `300`, expected u8 at line 1 column 32"},
        TextErr{R"({"action":"m","midi_channel":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 31"},
        TextErr{R"({"action":"m","midi_channel":1.5})",
                "invalid type: floating point `1.5`, expected u8 at line 1 column 32"},
        // The first faulty member in the text is reported.
        TextErr{R"({"volume":"x","pan":"y","action":"p"})",
                "invalid type: string \"x\", expected f32 at line 1 column 13"},
        TextErr{R"("reverb")", "invalid type: string \"reverb\", expected struct Command at line 1 column 8"},
        TextErr{"5", "invalid type: integer `5`, expected struct Command at line 1 column 1"},
        TextErr{"null", "invalid type: null, expected struct Command at line 1 column 4"},
        TextErr{"", "EOF while parsing a value at line 1 column 0"},
        TextErr{"[]", "invalid length 0, expected struct Command with 178 elements at line 1 column 1"},
        TextErr{"[null]", "invalid type: null, expected a string at line 1 column 5"},
        TextErr{R"(["play",])", "trailing comma at line 1 column 9"},
        TextErr{R"(["play" "x"])", "expected `,` or `]` at line 1 column 9"},
        TextErr{R"(["play",)", "EOF while parsing a value at line 1 column 8"},
        TextErr{R"(["play")", "EOF while parsing a list at line 1 column 7"},
        TextErr{R"({"action":"p")", "EOF while parsing an object at line 1 column 13"},
        TextErr{R"({"action":"p"} {)", "trailing characters at line 1 column 16"},
        TextErr{R"({"action":"p","x":nul})", "expected ident at line 1 column 22"},
        TextErr{R"(["speak",null,null,null,null,null,1])",
                "invalid type: integer `1`, expected a boolean at line 1 column 35"},
        TextErr{"{\"action\":\"p\",\n \"volume\": [1]}", "invalid type: sequence, expected f32 at line 2 column 11"}));

// The key "unknown" appears twice without a duplicate error, since that check concerns known
// fields. Inside vst3_params a repeated key is allowed too.
TEST(CommandText, ReadsFields) {
  auto r = command_from_text(R"({"action":"reverb","mix":0.3,"name":"42","unknown":{"a":[1,{"b":[null]}]},
      "unknown":7,"parents":["a"],"plays":[1,"x",{"k":[true]}],"vst3_params":{"g":1,"g":0.5},"bands":8})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->action, "reverb");
  EXPECT_EQ(r->mix, 0.3f);
  EXPECT_EQ(r->name, "42");  // a numeric text stays text on this road
  EXPECT_EQ(r->parents, (std::vector<std::string>{"a"}));
  ASSERT_TRUE(r->plays.has_value());
  // The list is wrapped into one JSON value so that content and order can be compared as a single
  // text.
  EXPECT_EQ(nlohmann::json(*r->plays).dump(), R"([1,"x",{"k":[true]}])");
  ASSERT_TRUE(r->vst3_params.has_value());
  // The later of the two "g" entries wins, 0.5 over 1.
  EXPECT_EQ(r->vst3_params->at("g"), 0.5f);
  EXPECT_EQ(r->bands, 8u);
  Command expected{"reverb"};
  expected.mix = 0.3f;
  auto only = command_from_text(R"({"action":"reverb","mix":0.3})");
  ASSERT_TRUE(only.ok());
  EXPECT_EQ(*only, expected);
}

TEST(CommandText, ArrayForm) {
  auto one = command_from_text(R"(["reverb"])");
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(*one, Command{"reverb"});
  // Blanks around brackets, commas and values, and at both ends of the text, have no effect on
  // positions.
  auto gap = command_from_text(R"( [ "play" , null , "a.wav" ] )");
  ASSERT_TRUE(gap.ok()) << gap.error();
  EXPECT_FALSE(gap->name.has_value());
  EXPECT_EQ(gap->file, "a.wav");
}

// Builds an array of n elements with "x" first, the given one last and n - 2 nulls between them,
// so n = 4 gives two nulls. It needs n of at least 2, because first and last are written
// regardless.
std::string array_of(std::size_t n, const std::string& last) {
  std::string s = "[\"x\"";
  for (std::size_t i = 1; i + 1 < n; ++i) s += ",null";
  return s + "," + last + "]";
}

TEST(CommandText, LengthOfTheArray) {
  auto full = command_from_text(array_of(178, "\"p\""));
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->pitch_expr, "p");
  const std::string over = array_of(179, "1");
  auto r = command_from_text(over);
  ASSERT_FALSE(r.ok());
  // The surplus element is reported at its own first byte. The search gives the zero-based index
  // of the last comma; adding 1 gives the comma's column and adding 2 the column behind it.
  EXPECT_EQ(r.error(), "trailing characters at line 1 column " + std::to_string(over.rfind(',') + 2));
  std::string comma = array_of(178, "\"p\"");
  // Puts a comma just before the closing bracket. The error then points at that bracket, the last
  // byte, so its column equals the length of the text.
  comma.insert(comma.size() - 1, ",");
  auto c = command_from_text(comma);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "trailing comma at line 1 column " + std::to_string(comma.size()));
  // Value road: the surplus is a length error.
  auto v = command_from_value(nlohmann::json::parse(over));
  // The same 179 elements fail here as well, but with a different message and no position.
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "invalid length 179, expected fewer elements in array");
}

TEST(CommandText, NestingOfSkippedValues) {
  // The command object is one level; a skipped value may add 126 more.
  auto build = [](int levels) {
    return R"({"action":"p","x":)" + std::string(static_cast<std::size_t>(levels), '[') +
           std::string(static_cast<std::size_t>(levels), ']') + "}";
  };
  // 126 arrays inside the object make 127 open levels, which still pass; one more is refused.
  EXPECT_TRUE(command_from_text(build(126)).ok());
  auto r = command_from_text(build(127));
  ASSERT_FALSE(r.ok());
  // The text before the first bracket is 18 bytes long, so the 127th bracket, where the limit is
  // hit, stands at column 145.
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column " + std::to_string(18 + 127));
}

// The same JSON through both roads: the same record or the same message, the
// text road adding its position.
TEST(CommandText, SameAsTheValueRoad) {
  // The inputs mix successes and failures over objects, arrays and a bare number. Each holds at
  // most one fault and no repeated key, because the two routes may treat those differently.
  const std::string cases[] = {
      R"({"action":"p","volume":16777217,"pan":-0.5,"loop":false,"parents":[],"vst3_params":{}})",
      R"({"action":"p","midi_channel":256})",
      R"({"action":"p","load_timeout_ms":18446744073709551616})",
      R"({"action":"p","parents":["a",null]})",
      R"({"action":"p","vst3_params":{"a":"x"}})",
      R"({"name":"n"})",
      R"(["p",null,null,null,null,"fast"])",
      R"(["p",null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,
         null,1e39])",
      R"(7)",
  };
  for (const auto& text : cases) {
    auto a = command_from_text(text);
    auto b = command_from_value(nlohmann::json::parse(text));
    // Both must succeed or both must fail before the branch below reads the record or the error.
    ASSERT_EQ(a.ok(), b.ok()) << text;
    if (a.ok()) {
      EXPECT_EQ(*a, *b) << text;
    } else {
      // The text route's message is cut to the length of the other one, so it has to begin with
      // exactly that wording.
      EXPECT_EQ(a.error().substr(0, b.error().size()), b.error()) << text;
      EXPECT_NE(a.error().find(" at line "), std::string::npos) << text;
    }
  }
}

// The reader form accepts input behind the command, which lets a caller continue with a
// surrounding list. The full-text function reports such a rest as trailing characters.
TEST(CommandText, StopsBehindTheValue) {
  JsonReader r(R"({"action":"a"} , 1)");
  auto c = command_from_json_text(r);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(r.skip_ws(), ',');
}

}  // namespace
}  // namespace velmora

#include "engine/protocol/json_reader.hpp"
#include "engine/protocol/range_values.hpp"

namespace velmora {
namespace {

// Where the two roads differ on purpose: the request road parses to a value
// (the last of a repeated key wins, members in key order) and rewrites range
// texts first; the text road reads the document as written.
TEST(CommandText, DifferencesFromTheRequestRoad) {
  // Each row gives one document, the error expected from the text route, and the single float that
  // shows the request route accepted it.
  struct Case {
    std::string text;
    std::string text_error;  // text road
    std::string field;       // request road: this float field
    float value;             // ... holds this value
  };
  const Case cases[] = {
      {R"({"action":"a","volume":null,"volume":0.5})", "duplicate field `volume` at line 1 column 36", "volume", 0.5f},
      {R"({"action":"a","mix":"0.3"})", "invalid type: string \"0.3\", expected f32 at line 1 column 25", "mix", 0.3f},
      {R"({"action":"a","action":"b","pan":1})", "duplicate field `action` at line 1 column 22", "pan", 1.0f},
  };
  for (const auto& c : cases) {
    auto text_road = command_from_text(c.text);
    ASSERT_FALSE(text_road.ok()) << c.text;
    EXPECT_EQ(text_road.error(), c.text_error);
    // Parsing to a value already drops the earlier of two equal keys, so the converter never meets
    // a duplicate.
    auto value = parse_json(c.text);
    ASSERT_TRUE(value.ok());
    RangeRng rng(1);
    // The expansion has to run before the conversion: it turns the text "0.3" into a number, and
    // without it mix would be refused here too.
    auto request_road = command_from_value(expand_range_values(std::move(*value), std::nullopt, rng).value);
    ASSERT_TRUE(request_road.ok()) << request_road.error();
    const Command& cmd = *request_road;
    // Picks the member named by the row, and any name other than volume or mix falls through to
    // pan. A new row for another field therefore needs its own branch here.
    const std::optional<float>& f = c.field == "volume" ? cmd.volume : c.field == "mix" ? cmd.mix : cmd.pan;
    EXPECT_EQ(f, c.value) << c.text;
  }
  // Two bad members: the text road reports the first in the document, the
  // request road the first in key order.
  const std::string two = R"({"volume":"x","pan":"y","action":"p"})";
  // The faulty "x" is met first and ends at column 13, so the bad pan behind it is never reached.
  EXPECT_EQ(command_from_text(two).error(), "invalid type: string \"x\", expected f32 at line 1 column 13");
  EXPECT_EQ(command_from_value(nlohmann::json::parse(two)).error(), "invalid type: string \"y\", expected f32");
}

}  // namespace
}  // namespace velmora
