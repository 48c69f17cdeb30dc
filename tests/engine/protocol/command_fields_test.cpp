/*
 * Pins the table that describes the fields of a command: how many there are of each kind, which
 * index each key has, and how the record behaves when empty or copied. The lookup turns a key into
 * an index, and the array form of a command relies on the same positions. Adding, removing or
 * moving a field therefore means updating the numbers here along with the table.
 */
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/protocol/command.hpp"

namespace velmora {
namespace {

// The expected counts add up to 178, the element count that the reader's array form names in its
// length error.
TEST(CommandFields, CountsOfEachKind) {
  // A kind not seen before starts at zero through operator[], so a kind missing from the table
  // shows up as 0 against its expected count.
  std::map<CommandFieldKind, int> counts;
  for (auto k : kCommandFieldKinds) ++counts[k];
  EXPECT_EQ(counts[CommandFieldKind::req_text], 1);
  EXPECT_EQ(counts[CommandFieldKind::text], 51);
  EXPECT_EQ(counts[CommandFieldKind::flag], 18);
  EXPECT_EQ(counts[CommandFieldKind::f32], 91);
  EXPECT_EQ(counts[CommandFieldKind::u8], 2);
  EXPECT_EQ(counts[CommandFieldKind::u16], 1);
  EXPECT_EQ(counts[CommandFieldKind::u32], 5);
  EXPECT_EQ(counts[CommandFieldKind::u64], 2);
  EXPECT_EQ(counts[CommandFieldKind::usize], 3);
  EXPECT_EQ(counts[CommandFieldKind::text_list], 1);
  EXPECT_EQ(counts[CommandFieldKind::value_list], 2);
  EXPECT_EQ(counts[CommandFieldKind::f32_map], 1);
}

// The round trip also proves the keys unique: if two slots shared a key, the lookup could return
// just one index and the other slot would fail.
TEST(CommandFields, EveryKeyLooksItselfUp) {
  for (std::size_t i = 0; i < kCommandFieldCount; ++i) {
    EXPECT_EQ(command_field_from_key(kCommandFieldKeys[i]), i) << kCommandFieldKeys[i];
  }
}

struct KeyCase {
  std::string key;
  std::size_t field;
};

class KeyLookupTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyLookupTest, FindsField) { EXPECT_EQ(command_field_from_key(GetParam().key), GetParam().field); }

// These indexes are written out by hand, so a reordering that keeps table and lookup consistent
// still fails here.
INSTANTIATE_TEST_SUITE_P(Keys, KeyLookupTest,
                         ::testing::Values(KeyCase{"action", 0}, KeyCase{"name", 1}, KeyCase{"file", 2},
                                           KeyCase{"rate", 5}, KeyCase{"interrupt", 6}, KeyCase{"midi_channel", 12},
                                           KeyCase{"volume", 22}, KeyCase{"pan", 25}, KeyCase{"parents", 43},
                                           KeyCase{"bit_depth", 56}, KeyCase{"plays", 72}, KeyCase{"loops", 73},
                                           KeyCase{"vst3_params", 91}, KeyCase{"bands", 94}, KeyCase{"q", 95},
                                           KeyCase{"load_timeout_ms", 103}, KeyCase{"sidechain_max_reduction", 121},
                                           KeyCase{"tap_frames", 163}, KeyCase{"pitch_expr", 177},
                                           // Letter case, blanks, prefixes and extensions name no field.
                                           KeyCase{"Action", kNoCommandField}, KeyCase{"VOLUME", kNoCommandField},
                                           KeyCase{" volume", kNoCommandField}, KeyCase{"volume ", kNoCommandField},
                                           KeyCase{"vol", kNoCommandField}, KeyCase{"volumes", kNoCommandField},
                                           KeyCase{"interval", kNoCommandField}, KeyCase{"", kNoCommandField},
                                           KeyCase{"sidechain_max_reductionX", kNoCommandField},
                                           KeyCase{std::string(200, 'a'), kNoCommandField},
                                           KeyCase{std::string("act\0on", 6), kNoCommandField}));

TEST(CommandFields, DefaultRecordHasEveryOptionalFieldAbsent) {
  Command c;
  int present = 0;
  for_each_command_field(c, [&](std::string_view key, const auto& member) {
    // The required action is a plain string without has_value, so it must be skipped at compile
    // time. The decay strips const and the reference, without which the type comparison would be
    // false for it.
    if constexpr (!std::is_same_v<std::decay_t<decltype(member)>, std::string>) {
      if (member.has_value()) ++present;
    }
  });
  EXPECT_EQ(present, 0);
}

TEST(CommandFields, CopyKeepsEveryField) {
  Command c;
  c.action = "play";
  c.volume = 0.5f;
  // An empty list is present, which differs from an absent one, and the copy has to keep that
  // difference.
  c.parents = std::vector<std::string>{};
  c.vst3_params = std::unordered_map<std::string, float>{{"gain", 1.0f}};
  c.plays = std::vector<nlohmann::json>{nlohmann::json::object({{"a", 1}})};
  Command copy = c;
  EXPECT_EQ(copy, c);
  // Changing the copy must leave the source alone. If they shared the list, both would change and
  // still compare equal.
  copy.parents->push_back("x");
  EXPECT_NE(copy, c);
}

}  // namespace
}  // namespace velmora
