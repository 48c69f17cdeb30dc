// Batch requests: compact notation and JSON lists of `loops` and `plays`,
// and the JSON array of `multi`.
#include <gtest/gtest.h>

#include "payload_support.hpp"

namespace velmora::cli {
namespace {

using nlohmann::json;
using testing::expect_requests;
using testing::request_of;

// Feeds command-line argument lists to the request builder and compares the resulting JSON, or its
// error object, with the expected text. Fixed results go through expect_requests as tables;
// results with a random part are fetched one at a time with request_of and checked by bounds or
// pattern. The two list subcommands accept either bracketed compact items or JSON and differ in
// the action sent: `loops` sends "multi", `plays` sends "plays".
TEST(PayloadBatch, CompactNotation) {
  // Compact fields are positional: name, file, volume, pan, fadein, pitch, delay, play_duration,
  // repeat_delay, start_at, loop_start, loop_end, reverse. A blank optional field leaves its key
  // out, and fields after reverse are ignored. Items are divided only where "][" touches: with a
  // space between, "[a:x.wav] [b:y.wav]" stays one item whose third field, the volume, is "y.wav",
  // hence the number error. When both invalid-handling flags are given, stop wins with 0.0; allow
  // alone gives -1.0.
  expect_requests({
      {{"loops", "[a:rain.wav:0.5]"}, R"({"action":"multi","loops":[{"file":"rain.wav","name":"a","volume":0.5}]})"},
      {{"plays", "[a:x.wav][b:y.wav]"},
       R"({"action":"plays","plays":[{"file":"x.wav","name":"a"},{"file":"y.wav","name":"b"}]})"},
      {{"plays", "[a:x.wav] [b:y.wav]"}, R"({"error":"Expected number for 'y.wav'"})"},
      {{"loops", "[ a : x.wav : : 0.25 ]"}, R"({"action":"multi","loops":[{"file":"x.wav","name":"a","pan":0.25}]})"},
      {{"loops", "[[a:b]]"}, R"({"action":"multi","loops":[{"file":"b","name":"a"}]})"},
      {{"loops", "[a:f:1:-1:0.5:2:3:4:5:6:7:8:Rev]"},
       R"({"action":"multi","loops":[{"name":"a","file":"f","volume":1.0,"pan":-1.0,"fadein":0.5,"pitch":2.0,
           "delay":3.0,"play_duration":4.0,"repeat_delay":5.0,"start_at":6.0,"loop_start":7.0,"loop_end":8.0,
           "reverse":true}]})"},
      {{"loops", "[a:f:::::::::::no:extra:fields]"},
       R"({"action":"multi","loops":[{"file":"f","name":"a","reverse":false}]})"},
      {{"loops", "[a:f::::::::::::]"}, R"({"action":"multi","loops":[{"file":"f","name":"a"}]})"},
      {{"loops", "[a]"}, R"({"error":"Compact item missing name:file in 'a'"})"},
      {{"loops", "[a:b][ c ]"}, R"({"error":"Compact item missing name:file in ' c '"})"},
      {{"loops", "[a:]"}, R"({"action":"multi","loops":[{"file":"","name":"a"}]})"},
      {{"loops", ""}, R"({"action":"multi","loops":[]})"},
      {{"plays", "[]"}, R"({"action":"plays","plays":[]})"},
      {{"plays", "[ ]"}, R"({"action":"plays","plays":[]})"},
      {{"loops", "[a:f:x]"}, R"({"error":"Expected number for 'x'"})"},
      {{"loops", "[a:f:1:2:3:4:5:6:7:8:9:x]"}, R"({"error":"Expected number for 'x'"})"},
      {{"loops", "[a:f:1,2,3]"}, R"({"error":"Invalid range '1,2,3'"})"},
      {{"loops", "[ {a:b}]"}, R"({"action":"multi","loops":[{"file":"b}","name":"{a"}]})"},
      {{"loops", "[a:f]", "--stop-on-invalid", "--allow-invalid", "--effect-preset", " hall"},
       R"({"action":"multi","loops":[{"file":"f","name":"a","stop_on_invalid":0.0,"effect_preset":" hall"}]})"},
      {{"plays", "[a:f]", "--allow-invalid"},
       R"({"action":"plays","plays":[{"file":"f","name":"a","stop_on_invalid":-1.0}]})"},
  });
  // A "low,high" field yields a value within the range, so the check is repeated over many draws.
  // The reversed "0.8,0.2" must come back ordered in volume_expr, while delay gets a value but no
  // expression key.
  for (int i = 0; i < 30; ++i) {
    json r = request_of({"loops", "[a:f:0.8,0.2::::1,3]"});
    const json& item = r["loops"][0];
    EXPECT_EQ(item["volume_expr"], "0.2,0.8");
    // The bounds are float literals because 0.8f is slightly above the double 0.8, so a draw at
    // the top of a float range would fail against the double.
    EXPECT_GE(item["volume"].get<double>(), 0.2f);
    EXPECT_LE(item["volume"].get<double>(), 0.8f);
    EXPECT_GE(item["delay"].get<double>(), 1.0);
    EXPECT_LE(item["delay"].get<double>(), 3.0);
    EXPECT_FALSE(item.contains("delay_expr"));
  }
}

TEST(PayloadBatch, JsonLists) {
  // "[{" after optional leading blanks selects JSON, but "[ {" is read as compact: the last case
  // splits at its colons and finds "\"f\"}" where the volume belongs. JSON values pass through
  // untouched, so the volume "0.2,0.4" stays a string, and an item's own effect_preset and
  // stop_on_invalid survive the command-line options.
  expect_requests({
      {{"loops", R"(  [{"name":"a","file":"x.wav","volume":"0.2,0.4"},{"file":"y"}])"},
       R"({"action":"multi","loops":[{"file":"x.wav","name":"a","volume":"0.2,0.4"},{"file":"y"}]})"},
      {{"plays", R"([{"file":"a:b.wav","random":"yes","effect_preset":"own","stop_on_invalid":5}])", "--effect-preset",
        "x", "--stop-on-invalid"},
       R"({"action":"plays","plays":[{"file":"a:b.wav","random":"yes","effect_preset":"own","stop_on_invalid":5}]})"},
      {{"loops", R"([{"a":1}, 2])"}, R"({"error":"JSON items must be objects"})"},
      {{"loops", R"([{"a":1},])"},
       R"({"error":"Invalid JSON: parse error at line 1, column 10: syntax error while parsing value - unexpected ']'; expected '[', '{', or a literal"})"},
      {{"loops", R"([ {"name":"a","file":"f"}])"}, R"({"error":"Expected number for '\"f\"}'"})"},
  });
  // The brackets balance, so the text is well-formed JSON and only the depth limit can reject it.
  // The limit itself is not pinned here.
  json deep = request_of({"loops", "[{\"a\":" + std::string(500, '[') + std::string(500, ']') + "}]"});
  ASSERT_TRUE(deep.contains("error"));
  EXPECT_NE(deep["error"].get<std::string>().find("Invalid JSON: nesting deeper than"), std::string::npos);
}

TEST(PayloadBatch, RandomNames) {
  // Accepts the base, an underscore and six characters from a-z and 0-9, which is the base length
  // plus 7. An empty base leaves just the underscore and suffix.
  auto is_suffixed = [](const json& name, const std::string& base) {
    if (!name.is_string()) return false;
    const std::string s = name;
    if (s.size() != base.size() + 7 || s.substr(0, base.size() + 1) != base + "_") return false;
    for (char c : s.substr(base.size() + 1))
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
  };
  // With -r, repeated "-r" endings are stripped before the suffix is added, so "rain-r-r" becomes
  // "rain_" plus six characters.
  json a = request_of({"loops", "[rain-r-r:f][:g]", "-r"});
  EXPECT_TRUE(is_suffixed(a["loops"][0]["name"], "rain"));
  EXPECT_TRUE(is_suffixed(a["loops"][1]["name"], ""));
  // In JSON items a missing or non-string name falls back to "unnamed".
  json b = request_of({"plays", R"([{"file":"f"},{"file":"g","name":7},{"name":"x-r","file":"h"}])", "--randomize"});
  EXPECT_TRUE(is_suffixed(b["plays"][0]["name"], "unnamed"));
  EXPECT_TRUE(is_suffixed(b["plays"][1]["name"], "unnamed"));
  EXPECT_TRUE(is_suffixed(b["plays"][2]["name"], "x"));
  // Without the option, only a JSON true in random triggers a suffix; the string "yes" does not,
  // and the random key is still sent.
  json c = request_of(
      {"plays",
       R"([{"file":"f","name":"n","random":true},{"file":"g","name":"m","random":"yes"},{"file":"h","name":"q-r"}])"});
  EXPECT_TRUE(is_suffixed(c["plays"][0]["name"], "n"));
  EXPECT_EQ(c["plays"][0]["random"], true);
  EXPECT_EQ(c["plays"][1]["name"], "m");
  EXPECT_EQ(c["plays"][2]["name"], "q-r");  // no -r rule for loops and plays
  // For `multi` the "-r" ending alone asks for a random name, with no option needed; a name of
  // just "-r" leaves an empty base.
  json m = request_of({"multi", R"([{"file":"h","name":"q-r"},{"file":"i","name":"-r"},{"file":"j","name":"z"}])"});
  EXPECT_TRUE(is_suffixed(m["loops"][0]["name"], "q"));
  EXPECT_TRUE(is_suffixed(m["loops"][1]["name"], ""));
  EXPECT_EQ(m["loops"][2]["name"], "z");
}

TEST(PayloadMulti, JsonArrayOnly) {
  // There is no compact fallback here: "[a:b]" goes to the JSON parser and fails. Unknown members
  // such as "extra" are passed on unchanged.
  expect_requests({
      {{"multi", "[]"}, R"({"action":"multi","loops":[]})"},
      {{"multi", R"([{"name":"a","file":"f","volume":0.5,"extra":[1]}])"},
       R"({"action":"multi","loops":[{"extra":[1],"file":"f","name":"a","volume":0.5}]})"},
      {{"multi", "{}"}, R"({"error":"multi expects a JSON array"})"},
      {{"multi", "[1]"}, R"({"error":"multi items must be objects"})"},
      {{"multi", "[a:b]"},
       R"({"error":"Invalid JSON for multi: parse error at line 1, column 2: syntax error while parsing value - invalid literal; last read: '[a'"})"},
  });
}

}  // namespace
}  // namespace velmora::cli
