/*
 * Checks that command_from_request_text gives the same result as command_from_request_value_road
 * for the same request and seed. Both roads are reduced to an Outcome holding success, the written
 * command or error, and the generator's next output, so equal texts with a different number of
 * draws still count as a difference. Hand-picked requests cover known corner cases, and
 * generate_request then builds many more from fixed pieces, some with broken syntax. The last test
 * keeps one generator per road alive across many requests to catch draws that drift apart.
 */
#include "engine/protocol/request_text.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/protocol/command_writer.hpp"

namespace velmora {
namespace {

// What one road made of a request, in a form two runs can be compared by.
struct Outcome {
  bool ok = false;
  std::string text;             // the command written out, or the error
  // A road that drew once too often, or once too rarely, can still produce the same command or
  // error. This number exposes it.
  std::uint64_t next_draw = 0;  // the generator's next output afterwards
  bool operator==(const Outcome&) const = default;
};

// The generator is built afresh from the seed for each run, so two roads given the same seed start
// from the same state.
template <class Road>
Outcome run_road(Road road, const std::string& request, std::uint64_t seed) {
  RangeRng rng(seed);
  auto c = road(request, rng);
  Outcome o;
  o.ok = c.ok();
  if (c) {
    JsonPrettyWriter w;
    serialize_command(*c, w);
    o.text = std::move(w.out);
  } else {
    o.text = c.error();
  }
  // This draw has to come after the road has finished, for only then does it show how far the road
  // advanced the generator. It is taken for refused requests too, since a road may draw before it
  // meets the fault.
  o.next_draw = rng();
  return o;
}

Outcome one_pass(const std::string& request, std::uint64_t seed) {
  return run_road([](std::string_view t, RangeRng& r) { return command_from_request_text(t, r); }, request, seed);
}
Outcome value_road(const std::string& request, std::uint64_t seed) {
  return run_road([](std::string_view t, RangeRng& r) { return command_from_request_value_road(t, r); }, request, seed);
}

// The fields are compared one by one rather than with ==, so a failure tells whether success, text
// or draws differ.
void expect_same(const std::string& request, std::uint64_t seed) {
  const Outcome a = one_pass(request, seed);
  const Outcome b = value_road(request, seed);
  EXPECT_EQ(a.ok, b.ok) << request;
  EXPECT_EQ(a.text, b.text) << request;
  EXPECT_EQ(a.next_draw, b.next_draw) << request;
}

// Requests whose outcome on the value road is worth pinning down: duplicates,
// key order of draws and errors, companions the request gives itself,
// companions of unknown keys, syntax errors after a faulty field.
TEST(RequestText, HandPickedRequestsMatchTheValueRoad) {
  // The order of draws matters where several ranges meet. In the request with volume before pan,
  // the sorted keys of a nlohmann::json object put pan first, so a reader going through the text
  // must not simply draw as it goes. The repeated action, once as 7 then "b" and once as "b" then
  // 7, puts the wrong type in each place, which shows whether a road judges the first or the last
  // value. Requests cut short after a faulty volume show which of two errors is reported.
  const std::vector<std::string> requests = {
      R"({"action":"status"})",
      R"(  {"action":"status"}  )",
      R"({"action":"play","name":"rain","file":"sounds/rain*.ogg","volume":"0.4,0.7","pan":-0.25,"fadein":1.5,"loop":true,"priority":"high"})",
      R"({"action":"play","volume":"0.4,0.7","pan":"-1,1","pitch":"1,2","semitones":"3,4","fadein":"0.1,0.2"})",
      R"({"action":"play","interval":"1,2"})",
      R"({"action":"play","interval":"1,2","repeat_delay":"3,4"})",
      R"({"action":"play","interval":"1,2","repeat_delay_expr":"9,9"})",
      R"({"action":"play","pan":"1,2","pan_expr":5})",
      R"({"action":"play","pan":"1,2","pan_expr":"7,8"})",
      R"({"action":"play","pan_expr":"7,8","pan":"1,2"})",
      R"({"action":"a","action":"b"})",
      R"({"action":7,"action":"b"})",
      R"({"action":"b","action":7})",
      R"({"volume":"x","pan":"y","action":"p"})",
      R"({"zzz":"1,5","volume":"x","aaa":"2,9","action":"p"})",
      R"({"action":"p","volume":"x",)",
      R"({"action":"p","volume":"x"} x)",
      R"({"action":"p","volume":1e400})",
      R"({"action":"p","unknown":1e400})",
      R"({"action":"p","name":"42","priority":"1","text":"1,000","bands":"8","limit":"2,4"})",
      R"({"action":"p","plays":[{"action":"play","volume":"0.2,0.5"},{"action":"x","pan":"1,3"}]})",
      R"({"action":"p","parents":["1","2,3"],"vst3_params":{"g":"0.5","h":"1,2"}})",
      R"({"action":"p","x":{"volume":"1,2","y":[["3,4"]]}})",
      R"({"\u0061ction":"status","na\u006de":"\u00e9\ud83d\ude00"})",
      R"({"action":"status","":1,"\u0000":"1,2"})",
      R"({"action":"p","volume":" 7 ","rate":"\u00a07\u3000","speed":"inf","depth":"nan","min":"1e-400"})",
      R"({})",
      R"({"Action":"x"})",
      R"({"action":null})",
      R"({"action":"p","loop":"true"})",
      R"({"action":"m","midi_channel":"300"})",
      R"({"action":"m","midi_channel":"1.5,2.5"})",
      R"({"action":"m","midi_channel":"-3,-3"})",
      R"(["status"])",
      R"(["play","n","f.ogg",null,null,"1,2"])",
      R"("status")",
      R"(7)",
      R"()",
      R"({)",
      R"({"action")",
      R"({"action":)",
      R"({"action":"p",})",
      R"({"action":"p"})"
      "\n"
      R"({"x":1})",
      "{\"action\":\"p\",\"name\":\"a\x01\"}",
  };
  for (const auto& r : requests) {
    // Several seeds are used because a single draw could agree by chance. Both roads start from
    // the same seed within each comparison.
    for (std::uint64_t seed : {1u, 2u, 99u}) expect_same(r, seed);
  }
}

// Pieces requests are generated from.
const std::vector<std::string> kKeys = {"action",
                                        "name",
                                        "file",
                                        "volume",
                                        "pan",
                                        "pitch",
                                        "semitones",
                                        "fadein",
                                        "fadeout",
                                        "interval",
                                        "repeat_delay",
                                        "repeat_delay_expr",
                                        "pan_expr",
                                        "pitch_expr",
                                        "volume_expr",
                                        "fadein_expr",
                                        "loop",
                                        "priority",
                                        "midi_channel",
                                        "bit_depth",
                                        "sig_top",
                                        "load_timeout_ms",
                                        "bands",
                                        "limit",
                                        "parents",
                                        "plays",
                                        "vst3_params",
                                        "text",
                                        "speed",
                                        "unknown",
                                        "Action",
                                        "x",
                                        "",
                                        "na\\u006de",
                                        "\\u0061ction"};

// These are raw JSON fragments, so texts bring their own quotes, while generate_request puts
// quotes around the keys. The difference matters for 1e400: bare it is a number, quoted it is a
// text that may stay one.
const std::vector<std::string> kValues = {"null",
                                          "true",
                                          "false",
                                          "0",
                                          "-0",
                                          "7",
                                          "-7",
                                          "300",
                                          "65536",
                                          "4294967296",
                                          "18446744073709551616",
                                          "1.5",
                                          "-0.25",
                                          "1e3",
                                          "1e400",
                                          "1e-400",
                                          "\"\"",
                                          "\"  \"",
                                          "\"abc\"",
                                          "\"0.5\"",
                                          "\" 7 \"",
                                          "\"1,2\"",
                                          "\"-1,1\"",
                                          "\"0.4,0.7\"",
                                          "\"1.5, 2.5\"",
                                          "\"3,3\"",
                                          "\"1,2,3\"",
                                          "\"inf\"",
                                          "\"nan\"",
                                          "\"1e400\"",
                                          "\"-9e18,9e18\"",
                                          "\"\\u0031,\\u0032\"",
                                          "\"play\"",
                                          "\"status\"",
                                          "\"a\\nb\"",
                                          "[]",
                                          "[\"a\",\"1,2\"]",
                                          "[1,\"2\"]",
                                          "[null]",
                                          "{}",
                                          "{\"g\":1}",
                                          "{\"g\":\"0.5\"}",
                                          "{\"action\":\"play\",\"volume\":\"0.2,0.5\"}",
                                          "[{\"action\":\"play\",\"pan\":\"1,2\"}]",
                                          "[[[\"1,2\"]]]"};

// Builds an object of random members, where keys may repeat, then sometimes damages it. The same
// state of g gives the same request within a build, so a reported failure can be reproduced by
// running the test again.
std::string generate_request(std::mt19937_64& g) {
  auto pick = [&](const std::vector<std::string>& v) { return v[g() % v.size()]; };
  std::string s = "{";
  // The remainder gives 0 to 8 members, so empty objects occur as well.
  const std::size_t members = g() % 9;
  for (std::size_t i = 0; i < members; ++i) {
    if (i) s += g() % 4 == 0 ? " , " : ",";
    s += "\"" + pick(kKeys) + "\"";
    s += g() % 4 == 0 ? " : " : ":";
    s += pick(kValues);
  }
  // Two times in three an action is added at the end, so that many requests get past the need for
  // one. It may repeat an action drawn earlier. The leading comma depends on members: with none,
  // the result is {"action":"play"} rather than {,"action":"play"}.
  if (g() % 3 != 0) s += (members ? ",\"action\":" : "\"action\":") + pick(kValues);
  s += "}";
  // Now and then a fault in the syntax: cut short, a stray byte, trailing text.
  switch (g() % 12) {
    // Adding 1 lets the cut fall anywhere from an empty text to the full length, and resize never
    // lengthens the request here.
    case 0: s.resize(g() % (s.size() + 1)); break;
    // The string holds eleven characters, matching the remainder of 11, and the position may be
    // one past the last byte, which appends.
    case 1: s.insert(g() % (s.size() + 1), 1, "\",:{}[]x \\1"[g() % 11]); break;
    case 2: s += g() % 2 ? " x" : " {}"; break;
    // Wrapping the object in an array makes a request given by position, whose first element is an
    // object instead of an action name.
    case 3: s = "[" + s + "]"; break;
    default: break;
  }
  return s;
}

TEST(RequestText, GeneratedRequestsMatchTheValueRoad) {
  std::mt19937_64 g(20240607);
  std::size_t differences = 0;
  // The loop gives up after five differences, because one faulty rule would otherwise flood the
  // output with thousands of similar reports.
  for (int i = 0; i < 60000 && differences < 5; ++i) {
    const std::string r = generate_request(g);
    // The loop index serves as the seed, so each request is tried with draws of its own, the same
    // on both roads.
    const Outcome a = one_pass(r, static_cast<std::uint64_t>(i));
    const Outcome b = value_road(r, static_cast<std::uint64_t>(i));
    if (a == b) continue;
    ++differences;
    ADD_FAILURE() << "request " << r << "\n one pass: " << a.ok << " " << a.text << " " << a.next_draw
                  << "\n value road: " << b.ok << " " << b.text << " " << b.next_draw;
  }
}

// One generator across many requests: the roads draw the same numbers in the
// same order, so the generator ends where the value road's ends.
TEST(RequestText, SharedGeneratorStaysInStep) {
  std::mt19937_64 g(7);
  // Both generators start equal and are never reseeded, so a single extra draw in any request
  // shifts everything that follows.
  RangeRng one(5), two(5);
  for (int i = 0; i < 2000; ++i) {
    const std::string r = generate_request(g);
    auto a = command_from_request_text(r, one);
    auto b = command_from_request_value_road(r, two);
    // A fatal check stops at the first disagreement, since later requests would run on generators
    // that may no longer be in step.
    ASSERT_EQ(a.ok(), b.ok()) << r;
    if (!a) {
      EXPECT_EQ(a.error(), b.error()) << r;
    }
  }
  // The next output stands in for the whole generator state after 2000 requests, refused ones
  // included.
  EXPECT_EQ(one(), two());
}

}  // namespace
}  // namespace velmora
