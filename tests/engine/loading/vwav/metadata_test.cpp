/*
 * Checks both directions of the metadata code: JSON text or an already parsed value into a
 * VwavMetadata record, and a record into pretty or compact JSON. The reader takes an object by key
 * or an array of eleven by position, and both must give the same record. A table settles what is
 * accepted, the writer tests compare exact text, and the round trip at the end joins the two
 * halves. An unset field and a JSON null mean the same throughout.
 */
#include "engine/loading/vwav/metadata.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/float_text.hpp"

namespace velmora {
namespace {

struct MetaCase {
  const char* name;
  std::string text;
  bool ok;
};

class MetadataRead : public ::testing::TestWithParam<MetaCase> {};

TEST_P(MetadataRead, AcceptsOrRefuses) {
  auto m = parse_vwav_metadata(GetParam().text);
  // error() is read only when parsing failed, so a wrongly refused case prints its reason.
  EXPECT_EQ(m.ok(), GetParam().ok) << (m.ok() ? "" : m.error());
}

// nested(3) is "[[[]]]": the innermost pair is an empty array and counts as a level.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// The enclosing object is a level of its own, so nested(126) makes 127, the deepest accepted, and
// nested(127) makes 128. Integer fields refuse 1e3 although its value is whole, and
// 18446744073709551616 is 2^64, one past the largest. Keys are case-sensitive: "BPM" counts as
// unknown, so its text value is not checked. In array_bad_type the 1.5 sits in the loop_start
// position.
INSTANTIATE_TEST_SUITE_P(
    Cases, MetadataRead,
    ::testing::Values(
        MetaCase{"empty_object", "{}", true},
        MetaCase{"eleven_nulls", "[null,null,null,null,null,null,null,null,null,null,null]", true},
        MetaCase{"ten_elements", "[null,null,null,null,null,null,null,null,null,null]", false},
        MetaCase{"twelve_elements", "[null,null,null,null,null,null,null,null,null,null,null,null]", false},
        MetaCase{"unknown_key", R"({"whatever": {"deep": [1, 2, {"x": null}]}, "bpm": 90})", true},
        MetaCase{"repeated_key", R"({"bpm": 90, "bpm": 91})", false},
        MetaCase{"fraction", R"({"loop_start": 1.5})", false}, MetaCase{"exponent", R"({"loop_end": 1e3})", false},
        MetaCase{"negative", R"({"loop_start": -1})", false},
        MetaCase{"text_for_integer", R"({"loop_start": "5"})", false},
        MetaCase{"max_u64", R"({"loop_end": 18446744073709551615})", true},
        MetaCase{"past_u64", R"({"loop_end": 18446744073709551616})", false},
        MetaCase{"trailing_text", R"({"bpm": 90} x)", false},
        MetaCase{"trailing_whitespace", "{\"bpm\": 90} \t\r\n", true}, MetaCase{"top_null", "null", false},
        MetaCase{"top_number", "12", false}, MetaCase{"top_text", "\"hi\"", false}, MetaCase{"top_true", "true", false},
        MetaCase{"text_for_float", R"({"gain_db": "loud"})", false},
        MetaCase{"number_for_text", R"({"key": 5})", false}, MetaCase{"tags_not_texts", R"({"tags": ["a", 1]})", false},
        MetaCase{"tags_not_list", R"({"tags": "a"})", false}, MetaCase{"wrong_case_key", R"({"BPM": "fast"})", true},
        MetaCase{"depth_127", "{\"x\": " + nested(126) + "}", true},
        MetaCase{"depth_128", "{\"x\": " + nested(127) + "}", false},
        MetaCase{"array_typed", R"([1, 2, 3.5, -1, 0, 120, "C", "music", "p", ["a"], "ab"])", true},
        MetaCase{"array_bad_type", R"([1.5, null, null, null, null, null, null, null, null, null, null])", false},
        MetaCase{"not_json", "{bpm: 1}", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MetadataRead, ParsedValuesHaveTheSameNestingBound) {
  auto deep = [](int levels) {
    nlohmann::json v = nlohmann::json::array();
    // Starts at 1 because the empty array is already one level. array() is spelled out so that the
    // braces cannot be read as anything but a one-element array.
    for (int i = 1; i < levels; ++i) v = nlohmann::json::array({v});
    return nlohmann::json{{"x", v}};
  };
  EXPECT_TRUE(vwav_metadata_from_json(deep(126)).ok());  // 127 levels with the object
  EXPECT_FALSE(vwav_metadata_from_json(deep(127)).ok());
  // Both ways in must agree on either side of the limit, so a value built in memory cannot get
  // past a bound that its own text would fail.
  EXPECT_EQ(vwav_metadata_from_json(deep(126)).ok(), parse_vwav_metadata(deep(126).dump()).ok());
  EXPECT_EQ(vwav_metadata_from_json(deep(127)).ok(), parse_vwav_metadata(deep(127).dump()).ok());
}

TEST(MetadataRead, FieldsByKeyAndByPosition) {
  auto a = parse_vwav_metadata(
      R"({"loop_start": 10, "loop_end": 18446744073709551615, "loop_xfade_ms": 5, "gain_db": -3.25, "lufs": -14.1,
          "bpm": 120, "key": "Am", "bus": "music", "preset": "hall", "tags": ["x", "y"], "content_sha256": "ab",
          "extra": 1, "key2": null})");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->loop_start, 10u);
  // Must not pass through a double, which would round 2^64 - 1 up to 2^64.
  EXPECT_EQ(a->loop_end, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a->loop_xfade_ms, 5.0f);
  EXPECT_EQ(a->gain_db, -3.25f);
  // -14.1 has no exact float, so the expected value is narrowed from the double in the same way.
  EXPECT_EQ(a->lufs, static_cast<float>(-14.1));
  EXPECT_EQ(a->bpm, 120.0f);
  EXPECT_EQ(a->key, "Am");
  EXPECT_EQ(a->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a->content_sha256, "ab");

  auto b = parse_vwav_metadata(
      R"([10, 18446744073709551615, 5, -3.25, -14.1, 120, "Am", "music", "hall", ["x", "y"], "ab"])");
  ASSERT_TRUE(b.ok()) << b.error();
  // Compares whole records, which also covers bus and preset. The array follows the key order of
  // the object above; the unknown "extra" and "key2" left no trace.
  EXPECT_EQ(*a, *b);

  auto nulls = parse_vwav_metadata(R"({"bpm": null, "key": null})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(*nulls, VwavMetadata{});
}

TEST(MetadataWrite, PrettyFormHasEveryKeyInOrder) {
  VwavMetadata m;
  // Unset fields are written as null, not left out, so the output has the same eleven keys for any
  // record.
  EXPECT_EQ(*vwav_metadata_to_json(m),
            "{\n  \"loop_start\": null,\n  \"loop_end\": null,\n  \"loop_xfade_ms\": null,\n  \"gain_db\": null,\n"
            "  \"lufs\": null,\n  \"bpm\": null,\n  \"key\": null,\n  \"bus\": null,\n  \"preset\": null,\n"
            "  \"tags\": null,\n  \"content_sha256\": null\n}");
  m.loop_start = 0;
  m.loop_end = 48000;
  // JSON has no NaN or infinity. Both are written as null, so such a value reads back as unset.
  m.loop_xfade_ms = std::numeric_limits<float>::quiet_NaN();
  m.gain_db = 0.1f;
  m.lufs = -std::numeric_limits<float>::infinity();
  m.bpm = 120.0f;
  m.key = "say \"hi\"\n";
  m.tags = std::vector<std::string>{"a", "b"};
  EXPECT_EQ(*vwav_metadata_to_json(m),
            "{\n  \"loop_start\": 0,\n  \"loop_end\": 48000,\n  \"loop_xfade_ms\": null,\n  \"gain_db\": 0.1,\n"
            "  \"lufs\": null,\n  \"bpm\": 120.0,\n  \"key\": \"say \\\"hi\\\"\\n\",\n  \"bus\": null,\n"
            "  \"preset\": null,\n  \"tags\": [\n    \"a\",\n    \"b\"\n  ],\n  \"content_sha256\": null\n}");
  // An empty list is not an unset one: it stays "[]", on one line even in the pretty form.
  m.tags = std::vector<std::string>{};
  EXPECT_NE(vwav_metadata_to_json(m)->find("\"tags\": [],"), std::string::npos);
}

TEST(MetadataWrite, CompactForm) {
  VwavMetadata m;
  m.bpm = 98.5f;
  m.tags = std::vector<std::string>{"x"};
  // This writer returns the text itself, while the pretty one returns a result that has to be
  // checked first.
  EXPECT_EQ(vwav_metadata_to_compact_json(m),
            R"({"loop_start":null,"loop_end":null,"loop_xfade_ms":null,"gain_db":null,"lufs":null,"bpm":98.5,)"
            R"("key":null,"bus":null,"preset":null,"tags":["x"],"content_sha256":null})");
}

TEST(MetadataWrite, FloatsUseTheShortestRoundTripText) {
  // Whole values keep ".0" so they still read as floats, and very large ones switch to an
  // exponent. Shortest means 0.1f is "0.1", not the longer digits of its double value.
  const std::vector<std::pair<float, std::string>> table = {{120.0f, "120.0"},
                                                            {0.1f, "0.1"},
                                                            {-3.25f, "-3.25"},
                                                            {1e20f, "1e+20"},
                                                            {-0.0f, "-0.0"},
                                                            {16777216.0f, "16777216.0"},
                                                            {3.4028235e38f, "3.4028235e+38"}};
  for (const auto& [v, text] : table) {
    EXPECT_EQ(compact_float_text(v), text);
    // -0.0 and 0.0 compare equal, so the sign of zero is covered by the text check above, not by
    // this one.
    EXPECT_EQ(std::stof(text), v);
  }
}

TEST(MetadataWrite, InvalidUtf8TextFailsTheWriter) {
  VwavMetadata m;
  // Neither byte can occur anywhere in UTF-8, so the field has no valid JSON string form.
  m.bus = std::string("\xff\xfe");
  EXPECT_FALSE(vwav_metadata_to_json(m).ok());
}

TEST(MetadataRoundTrip, WrittenJsonReadsBackTheSameRecord) {
  // Every field is set, so one dropped by the writer or the reader shows up in the comparison. The
  // values are awkward on purpose: the largest integer, floats without an exact decimal form,
  // multi-byte text and an empty tag.
  VwavMetadata m;
  m.loop_start = 12345;
  m.loop_end = std::numeric_limits<std::uint64_t>::max();
  m.loop_xfade_ms = 12.5f;
  m.gain_db = -0.3f;
  m.lufs = -23.456f;
  m.bpm = 128.0f;
  m.key = "F#m";
  m.bus = "sfx";
  m.preset = "ünïcode ✓";
  m.tags = std::vector<std::string>{"one", "two words", ""};
  m.content_sha256 = std::string(64, 'a');
  auto text = vwav_metadata_to_json(m);
  ASSERT_TRUE(text.ok());
  auto back = parse_vwav_metadata(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, m);
  auto compact = parse_vwav_metadata(vwav_metadata_to_compact_json(m));
  ASSERT_TRUE(compact.ok());
  EXPECT_EQ(*compact, m);
}

}  // namespace
}  // namespace velmora
