// The text readers and their in-memory twins accept and refuse the same
// values with the same messages; only the text readers add the position.
#include "engine/protocol/text_readers.hpp"

#include <cmath>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/float_text.hpp"
#include "engine/protocol/value_readers.hpp"

namespace velmora {
namespace {

// The show overloads turn every result type into text, so one table of strings can serve all
// readers. Infinity is handled before json_float32_text because JSON has no spelling for it.
std::string show(float f) {
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  return json_float32_text(f);
}
// bool also satisfies is_integral, but overload resolution prefers this plain function over the
// template below, so flags print as words and not as 1 or 0.
std::string show(bool b) { return b ? "true" : "false"; }
// Nothing is escaped, so a tab inside the text appears as a raw tab in the expected outcome.
std::string show(const std::string& s) { return "\"" + s + "\""; }
template <class U>
std::enable_if_t<std::is_integral_v<U>, std::string> show(U u) {
  // Widening to 64 bits gives all the unsigned widths one to_string overload. The integer readers
  // in the table are unsigned, so no value changes.
  return std::to_string(static_cast<std::uint64_t>(u));
}
std::string show(const std::vector<std::string>& v) {
  std::string s = "[";
  // A length above 1 means something already follows the opening bracket, so a comma is due. This
  // works for empty strings as well, since each element brings two quotes.
  for (const auto& e : v) s += (s.size() > 1 ? "," : "") + show(e);
  return s + "]";
}
std::string show(const std::vector<nlohmann::json>& v) { return nlohmann::json(v).dump(); }
std::string show(const std::unordered_map<std::string, float>& m) {
  // unordered_map has no fixed order, so the entries are copied into a sorted map to make the text
  // predictable.
  std::map<std::string, float> sorted(m.begin(), m.end());
  std::string s = "{";
  for (const auto& [k, v] : sorted) s += (s.size() > 1 ? "," : "") + k + ":" + show(v);
  return s + "}";
}

// Keeps three states apart: a failed read, a successful read of null, and a value. This overload
// is more specialized than the one for a plain Result, so it is chosen for optional results
// without being named.
template <class T>
std::string outcome(const Result<std::optional<T>>& r) {
  if (!r) return "error: " + r.error();
  if (!r->has_value()) return "absent";
  // The first star opens the Result and the second the optional, which is valid only after the two
  // checks above.
  return show(**r);
}
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) return "error: " + r.error();
  return show(*r);
}

using TextFn = std::function<std::string(JsonReader&)>;
using ValueFn = std::function<std::string(nlohmann::json&&)>;

// Pairs the two readers for one type behind functions returning text, which hides their different
// result types and lets them share a map. The text side takes the reader by reference because
// reading moves its cursor, while the value side consumes its argument.
struct Kind {
  TextFn text;
  ValueFn value;
};

// The map is built on the first call and then shared by both parameterized tests. A new reader
// type needs one entry here, with both roads filled in, before table rows can use its name.
const std::map<std::string, Kind>& kinds() {
  static const std::map<std::string, Kind> k = {
      {"f32",
       {[](JsonReader& r) { return outcome(json_opt_f32(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_f32(std::move(v))); }}},
      {"string",
       {[](JsonReader& r) { return outcome(json_opt_string(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_string(std::move(v))); }}},
      {"bool",
       {[](JsonReader& r) { return outcome(json_opt_bool(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_bool(std::move(v))); }}},
      {"u8",
       {[](JsonReader& r) { return outcome(json_opt_u8(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_u8(std::move(v))); }}},
      {"u16",
       {[](JsonReader& r) { return outcome(json_opt_u16(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_u16(std::move(v))); }}},
      {"u32",
       {[](JsonReader& r) { return outcome(json_opt_u32(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_u32(std::move(v))); }}},
      {"u64",
       {[](JsonReader& r) { return outcome(json_opt_u64(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_u64(std::move(v))); }}},
      {"usize",
       {[](JsonReader& r) { return outcome(json_opt_usize(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_usize(std::move(v))); }}},
      {"strings",
       {[](JsonReader& r) { return outcome(json_opt_string_list(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_string_list(std::move(v))); }}},
      {"values",
       {[](JsonReader& r) { return outcome(json_opt_value_list(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_value_list(std::move(v))); }}},
      {"map",
       {[](JsonReader& r) { return outcome(json_opt_f32_map(r)); },
        [](nlohmann::json&& v) { return outcome(value_opt_f32_map(std::move(v))); }}},
  };
  return k;
}

struct ReaderCase {
  std::string kind;
  std::string json;
  // Holds "absent", a shown value, or a message starting with "error: ", exactly as outcome builds
  // it.
  std::string expected;  // outcome without the position suffix
  std::string position;  // suffix of the text road's error, empty for success
};

class BothRoadsTest : public ::testing::TestWithParam<ReaderCase> {};

// Runs one row through both roads. The position is appended for the text road only, so the same
// message must come from both.
TEST_P(BothRoadsTest, SameOutcome) {
  const auto& c = GetParam();
  // An unknown kind makes at throw, so a misspelled row fails instead of being skipped.
  const Kind& k = kinds().at(c.kind);
  JsonReader reader(c.json);
  EXPECT_EQ(k.text(reader), c.expected + c.position) << c.kind << " " << c.json;
  // The value road needs a parsed document first, so rows here must be valid JSON. Faulty syntax
  // belongs in the table of TextSyntaxTest.
  auto parsed = parse_json(c.json);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(k.value(std::move(*parsed)), c.expected) << c.kind << " " << c.json;
}

// The column counts the bytes read when the error arises: true is refused after 4, "0.5" with its
// quotes after 5. A list or map is refused before its bracket is read, hence column 0, or 2 after
// two blanks. 16777217 is 2^24 + 1, which a 32-bit float cannot hold, so it rounds to 16777216. -0
// and 18446744073709551616 are read as floating point, so the unsigned readers report a wrong type
// and not a value out of range, as they do for 256 in a u8.
INSTANTIATE_TEST_SUITE_P(
    Table, BothRoadsTest,
    ::testing::Values(
        // null is absent for every optional reader; [] and {} are present and empty.
        ReaderCase{"f32", "null", "absent", ""}, ReaderCase{"strings", " null", "absent", ""},
        ReaderCase{"values", "null", "absent", ""}, ReaderCase{"map", "null", "absent", ""},
        ReaderCase{"u8", "null", "absent", ""}, ReaderCase{"strings", "[]", "[]", ""},
        ReaderCase{"values", "[]", "[]", ""}, ReaderCase{"map", "{}", "{}", ""},
        // 32-bit floats.
        ReaderCase{"f32", "7", "7.0", ""}, ReaderCase{"f32", "-3", "-3.0", ""},
        ReaderCase{"f32", "16777217", "16777216.0", ""}, ReaderCase{"f32", "1e39", "inf", ""},
        ReaderCase{"f32", "-1e39", "-inf", ""}, ReaderCase{"f32", "-1e-50", "-0.0", ""},
        ReaderCase{"f32", "-0", "-0.0", ""}, ReaderCase{"f32", "0.1", "0.1", ""},
        ReaderCase{"f32", "18446744073709551616", "1.8446744e+19", ""},
        ReaderCase{"f32", "true", "error: invalid type: boolean `true`, expected f32", " at line 1 column 4"},
        ReaderCase{"f32", "\"0.5\"", "error: invalid type: string \"0.5\", expected f32", " at line 1 column 5"},
        ReaderCase{"f32", "[1]", "error: invalid type: sequence, expected f32", " at line 1 column 0"},
        ReaderCase{"f32", "  {}", "error: invalid type: map, expected f32", " at line 1 column 2"},
        // Unsigned integers.
        ReaderCase{"u8", "255", "255", ""},
        ReaderCase{"u8", "256", "error: invalid value: integer `256`, expected u8", " at line 1 column 3"},
        ReaderCase{"u8", "-1", "error: invalid value: integer `-1`, expected u8", " at line 1 column 2"},
        ReaderCase{"u8", "5.0", "error: invalid type: floating point `5.0`, expected u8", " at line 1 column 3"},
        ReaderCase{"u8", "-0", "error: invalid type: floating point `-0.0`, expected u8", " at line 1 column 2"},
        ReaderCase{"u8", "\"5\"", "error: invalid type: string \"5\", expected u8", " at line 1 column 3"},
        ReaderCase{"u16", "65535", "65535", ""},
        ReaderCase{"u16", "65536", "error: invalid value: integer `65536`, expected u16", " at line 1 column 5"},
        ReaderCase{"u32", "4294967295", "4294967295", ""},
        ReaderCase{"u32", "4294967296", "error: invalid value: integer `4294967296`, expected u32",
                   " at line 1 column 10"},
        ReaderCase{"u64", "18446744073709551615", "18446744073709551615", ""},
        ReaderCase{"u64", "18446744073709551616",
                   "error: invalid type: floating point `1.8446744073709552e19`, expected u64", " at line 1 column 20"},
        ReaderCase{"u64", "1e2", "error: invalid type: floating point `100.0`, expected u64", " at line 1 column 3"},
        ReaderCase{"usize", "-9223372036854775808",
                   "error: invalid value: integer `-9223372036854775808`, expected usize", " at line 1 column 20"},
        ReaderCase{"usize", "false", "error: invalid type: boolean `false`, expected usize", " at line 1 column 5"},
        // Flags.
        ReaderCase{"bool", "true", "true", ""}, ReaderCase{"bool", "false", "false", ""},
        ReaderCase{"bool", "1", "error: invalid type: integer `1`, expected a boolean", " at line 1 column 1"},
        ReaderCase{"bool", "\"true\"", "error: invalid type: string \"true\", expected a boolean",
                   " at line 1 column 6"},
        // Texts.
        ReaderCase{"string", "\"a\\tb\"", "\"a\tb\"", ""},
        ReaderCase{"string", "42", "error: invalid type: integer `42`, expected a string", " at line 1 column 2"},
        ReaderCase{"string", "[]", "error: invalid type: sequence, expected a string", " at line 1 column 0"},
        // Lists.
        ReaderCase{"strings", "[\"a\",\"b\"]", "[\"a\",\"b\"]", ""},
        ReaderCase{"strings", "[\"a\",null]", "error: invalid type: null, expected a string", " at line 1 column 9"},
        ReaderCase{"strings", "\"a\"", "error: invalid type: string \"a\", expected a sequence", " at line 1 column 3"},
        ReaderCase{"values", "[1,\"x\",null,{\"k\":[true]}]", "[1,\"x\",null,{\"k\":[true]}]", ""},
        ReaderCase{"values", "{}", "error: invalid type: map, expected a sequence", " at line 1 column 0"},
        // Maps: the last of a repeated key wins.
        ReaderCase{"map", "{\"gain\":1,\"gain\":0.5}", "{gain:0.5}", ""},
        ReaderCase{"map", "{\"a\":1,\"b\":-2.5}", "{a:1.0,b:-2.5}", ""},
        ReaderCase{"map", "{\"gain\":null}", "error: invalid type: null, expected f32", " at line 1 column 12"},
        ReaderCase{"map", "[]", "error: invalid type: sequence, expected a map", " at line 1 column 0"}));

struct SyntaxCase {
  std::string kind;
  std::string json;
  // The full message with its position, but without the "error: " prefix, which the test adds.
  std::string error;
};

class TextSyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

// Only the text road runs here, since these inputs never become a value for the other one.
TEST_P(TextSyntaxTest, JsonReaderErrors) {
  JsonReader reader(GetParam().json);
  EXPECT_EQ(kinds().at(GetParam().kind).text(reader), "error: " + GetParam().error) << GetParam().json;
}

// Input that ends too early is told apart from input that is wrong: "nul" runs out after 3 bytes,
// while "nil" departs from null at its second. 1e999 is refused because it exceeds even a double,
// unlike 1e39 in the table above, which fits a double and becomes infinity as a 32-bit float. For
// separators, the column is that of the unexpected byte, so "[1 2]" fails at 4, where the 2
// stands.
INSTANTIATE_TEST_SUITE_P(Table, TextSyntaxTest,
                         ::testing::Values(SyntaxCase{"f32", "nul", "EOF while parsing a value at line 1 column 3"},
                                           SyntaxCase{"f32", "nil", "expected ident at line 1 column 2"},
                                           SyntaxCase{"u8", "", "EOF while parsing a value at line 1 column 0"},
                                           SyntaxCase{"bool", "tru", "EOF while parsing a value at line 1 column 3"},
                                           SyntaxCase{"string", "\"abc",
                                                      "EOF while parsing a string at line 1 column 4"},
                                           SyntaxCase{"f32", "@", "expected value at line 1 column 1"},
                                           SyntaxCase{"f32", "1e999", "number out of range at line 1 column 5"},
                                           SyntaxCase{"map", "{\"a\" 1}", "expected `:` at line 1 column 6"},
                                           SyntaxCase{"strings", "[\"a\",]", "trailing comma at line 1 column 6"},
                                           SyntaxCase{"values", "[1 2]", "expected `,` or `]` at line 1 column 4"},
                                           SyntaxCase{"values", "[[[", "EOF while parsing a list at line 1 column 3"}));

// A caller reading members one after another relies on this: a reader skips blanks before its
// value but takes nothing belonging to the next token.
TEST(TextReaders, LeaveTheCursorBehindTheValue) {
  JsonReader r("  0.5 , \"x\" ]");
  auto f = json_opt_f32(r);
  ASSERT_TRUE(f.ok());
  // skip_ws returns the next byte without taking it, so the comma has to be eaten before the next
  // value can be read.
  EXPECT_EQ(r.skip_ws(), ',');
  r.eat();
  auto s = json_opt_string(r);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "x");
  EXPECT_EQ(r.skip_ws(), ']');
}

// The list handed to the reader counts as a level itself, so 127 brackets pass as one outer list
// with 126 levels inside it. One more is refused at the opening bracket that exceeds the limit,
// which is why the error names column 128 and none of the closing brackets.
TEST(TextReaders, ListsCountAgainstTheNestingLimit) {
  std::string deep = std::string(127, '[') + std::string(127, ']');
  JsonReader ok(deep);
  EXPECT_TRUE(json_opt_value_list(ok).ok());
  std::string too_deep = std::string(128, '[') + std::string(128, ']');
  JsonReader bad(too_deep);
  auto r = json_opt_value_list(bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "recursion limit exceeded at line 1 column 128");
}

// The readers without opt in their name treat null as a wrong type, where the optional ones report
// it as absent. This is what makes a null inside a list of strings or a map of floats an error.
// The text readers have consumed all four letters by then, so the column is 4.
TEST(PlainReaders, NoNullStep) {
  JsonReader a("null");
  auto f = json_f32(a);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "invalid type: null, expected f32 at line 1 column 4");
  JsonReader b("null");
  auto s = json_string(b);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "invalid type: null, expected a string at line 1 column 4");
  // The in-memory counterpart refuses null with the same words and, having no text to point into,
  // no position.
  auto v = value_to_f32(nlohmann::json(nullptr));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error(), "invalid type: null, expected f32");
}

}  // namespace
}  // namespace velmora
