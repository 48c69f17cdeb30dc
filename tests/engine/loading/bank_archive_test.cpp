// The VBANK archive reader: the index, the key, and the errors of broken files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "bank_test_support.hpp"

namespace velmora {
namespace {

using namespace velmora::bank_testing;

// Bank images are built in memory by make_bank, sometimes patched byte by byte, written to disk
// and opened with parse_bank, whose index entries then go to read_bank_sound for the payload.
// Parsing and reading are separate steps with separate errors, so each is tested alone. The key
// for enciphered banks comes from the environment and is kept in the parsed bank, which is why
// tests set it before parsing. Format codes, checked first, are independent of the file layout.
TEST(AudioFormatCodes, MapAsDocumented) {
  // The sampled codes above 6 fall back to Wav, so an unknown code is not an error.
  const std::vector<std::pair<int, AudioFormat>> table = {
      {0, AudioFormat::Wav},   {1, AudioFormat::Wav},  {2, AudioFormat::Ogg},      {3, AudioFormat::Mp3},
      {4, AudioFormat::Flac},  {5, AudioFormat::Opus}, {6, AudioFormat::VwavOpus}, {7, AudioFormat::Wav},
      {200, AudioFormat::Wav}, {255, AudioFormat::Wav}};
  for (auto [code, fmt] : table) EXPECT_EQ(audio_format_from_code(static_cast<std::uint8_t>(code)), fmt) << code;
  EXPECT_STREQ(audio_format_name(AudioFormat::VwavOpus), "VwavOpus");
  EXPECT_STREQ(audio_format_name(AudioFormat::Mp3), "Mp3");
}

TEST_F(BankTest, ParsesEntriesUnderLowerCasedIds) {
  const std::string p = write(
      "a.vbank",
      make_bank({{"Boom", 2, bytes("xyz"), 7, 9}, {"kick", 5, bytes("kk"), 1, 2}, {"boom", 4, bytes("later"), 3, 4}}));
  auto b = parse_bank(p, capture());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->path, p);
  // num_sounds is the count from the header, duplicates included, while the map holds two entries
  // because "Boom" and "boom" fold to one id.
  EXPECT_EQ(b->num_sounds, 3u);
  EXPECT_FALSE(b->key.has_value());
  ASSERT_EQ(b->sounds.size(), 2u);
  const BankEntry& boom = b->sounds.at("boom");
  EXPECT_EQ(boom.id, "boom");
  EXPECT_EQ(boom.format, AudioFormat::Flac);  // the later entry wins
  EXPECT_EQ(boom.length, 5u);
  EXPECT_EQ(boom.extra_u32, 3u);
  EXPECT_EQ(boom.extra_u16, 4u);
  EXPECT_EQ(b->sounds.at("kick").format, AudioFormat::Opus);
  // Getting "later" back shows that the offset, too, comes from the winning entry.
  auto data = read_bank_sound(*b, boom);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, bytes("later"));

  // Two lines for the file plus one for each of the three entries.
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "parse_bank: opening bank file '" + p + "'");
  // The header takes 21 bytes and the payloads 3 + 2 + 5, which puts the index at 31.
  EXPECT_EQ(log[1], "parse_bank: version=1, num_sounds=3, index_offset=31, encrypted=false");
  // The entry that is later replaced is still logged, with its id already in lower case and its
  // data right behind the header.
  EXPECT_EQ(log[2], "parse_bank: [0] id='boom', offset=21, length=3, format=Ogg");
}

TEST_F(BankTest, OnlyTheFirstFiveEntriesAreLogged) {
  std::vector<SoundSpec> s;
  for (int i = 0; i < 8; ++i) s.push_back({"s" + std::to_string(i), 1, bytes("d")});
  auto b = parse_bank(write("many.vbank", make_bank(s)), capture());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->sounds.size(), 8u);
  // All eight entries are in the map, but only five follow the two lines about the file.
  EXPECT_EQ(log.size(), 2u + 5u);
}

TEST_F(BankTest, EmptyBankReadsNoIndex) {
  auto img = make_bank({});
  // Bytes 13 to 20 hold the index offset. All ones points past any real file, so success shows
  // that a count of zero keeps the reader from using it.
  for (int i = 0; i < 8; ++i) img[13 + i] = 0xff;  // index offset far away
  auto b = parse_bank(write("empty.vbank", img));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(b->sounds.empty());
}

// make is a function so that the image is built when the test runs, not while the cases are
// registered during static initialization. name becomes the test's suffix, so it must be unique
// and hold only letters, digits and underscores.
struct BadBank {
  const char* name;
  std::function<std::vector<std::uint8_t>()> make;
  std::string error;
};

class BankParseErrors : public BankTest, public ::testing::WithParamInterface<BadBank> {};

TEST_P(BankParseErrors, Fail) {
  auto b = parse_bank(write("bad.vbank", GetParam().make()));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), GetParam().error);
}

// Layout the patches below rely on: 21 header bytes, the payload at 21 to 24, and the index from
// 25 to the end of the file.
std::vector<std::uint8_t> one_sound() { return make_bank({{"a", 1, bytes("abcd")}}); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BankParseErrors,
    ::testing::Values(BadBank{"magic",
                              [] {
                                auto b = one_sound();
                                b[0] = 'W';
                                return b;
                              },
                              "Invalid bank format: missing VBANK magic"},
                      BadBank{"version0",
                              [] {
                                auto b = one_sound();
                                // Byte 5 is the low byte of the version. 0 and 3 lie just outside
                                // the accepted versions 1 and 2.
                                b[5] = 0;
                                return b;
                              },
                              "Unsupported bank version: 0"},
                      BadBank{"version3",
                              [] {
                                auto b = one_sound();
                                b[5] = 3;
                                return b;
                              },
                              "Unsupported bank version: 3"},
                      BadBank{"short_header", [] { return std::vector<std::uint8_t>{'V', 'B', 'A', 'N', 'K', 1, 0}; },
                              "unexpected end of file"},
                      BadBank{"empty_file", [] { return std::vector<std::uint8_t>{}; }, "unexpected end of file"},
                      BadBank{"huge_id_length",
                              [] {
                                auto b = one_sound();
                                // The index starts after 21 header bytes and 4 payload bytes, and
                                // its first field is the id length. The huge value must end as a
                                // plain end-of-file error.
                                const std::size_t idx = 21 + 4;
                                for (int i = 0; i < 4; ++i) b[idx + i] = 0xff;
                                return b;
                              },
                              "unexpected end of file"},
                      BadBank{"huge_sound_count",
                              [] {
                                auto b = one_sound();
                                // Bytes 9 to 12 hold the sound count. Only one entry exists, so
                                // the reader runs out of file long before reaching the claimed
                                // number.
                                for (int i = 0; i < 4; ++i) b[9 + i] = 0xff;
                                return b;
                              },
                              "unexpected end of file"},
                      BadBank{"index_past_end",
                              [] {
                                auto b = one_sound();
                                // Byte 20 is the top byte of the index offset; 0x7f makes it huge
                                // yet still positive as a signed 64-bit value.
                                b[20] = 0x7f;
                                return b;
                              },
                              "unexpected end of file"},
                      BadBank{"index_cut",
                              [] {
                                auto b = one_sound();
                                // The index is the last part of the file, so losing one byte cuts
                                // its only entry short.
                                b.pop_back();
                                return b;
                              },
                              "unexpected end of file"},
                      BadBank{"bad_utf8_id",
                              [] {
                                // 0xc3 opens a two-byte sequence, but "(" cannot continue it. The
                                // two good bytes before it put the error at byte 2.
                                return make_bank({{"ok\xc3(", 1, bytes("x")}});
                              },
                              "invalid utf-8 in sound id at byte 2"},
                      BadBank{"bad_utf8_id_then_cut",
                              [] {
                                auto b = make_bank({{"\xff", 1, bytes("x")}});
                                // The cut removes later fields of the entry but leaves the id. The
                                // id is checked before the rest is read, so its error comes first.
                                b.resize(b.size() - 10);
                                return b;
                              },
                              "invalid utf-8 in sound id at byte 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BankTest, PathErrorsUseTheSystemText) {
  auto missing = parse_bank((dir / "missing.vbank").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  const std::string p = write("real.vbank", one_sound());
  // A C path ends at the first null byte, so passing this on unchecked would open real.vbank. It
  // must be refused instead.
  auto nul = parse_bank(p + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");
}

TEST_F(BankTest, NamedPipeWithoutWriterFailsInsteadOfWaiting) {
  const std::string fifo = (dir / "pipe.vbank").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, which would hang here. The
  // parser has to return, and reports that a pipe cannot seek.
  auto b = parse_bank(fifo);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Illegal seek (os error 29)");
  auto d = decode_audio_path(fifo);
  EXPECT_FALSE(d.ok());
}

TEST_F(BankTest, EncipheredBankNeedsTheKey) {
  // The key holds a two-byte UTF-8 character, so keys are not limited to ASCII.
  const std::string key = "s3cr\xc3\xa9t";
  const std::string p = write("enc.vbank", make_bank({{"Hit", 1, bytes("plain sound data")}}, 2, key));
  // An unset, an empty and a badly encoded key all give this same message.
  const std::string want = "Bank '" + p + "' is encrypted; set VELMORA_BANK_KEY or configure BUILTIN_BANK_KEY";

  ::unsetenv(kBankKeyEnv);
  auto unset = parse_bank(p);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(unset.error(), want);
  ::setenv(kBankKeyEnv, "", 1);
  auto empty = parse_bank(p);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), want);
  ::setenv(kBankKeyEnv, "\xff\xfe", 1);
  // The bytes 0xff 0xfe are not valid UTF-8, so the variable counts as having no key.
  auto bad = parse_bank(p);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), want);

  ::setenv(kBankKeyEnv, key.c_str(), 1);
  auto b = parse_bank(p, capture());
  ASSERT_TRUE(b.ok()) << b.error();
  ASSERT_TRUE(b->key.has_value());
  auto data = read_bank_sound(*b, b->sounds.at("hit"));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, bytes("plain sound data"));
  // 21 header bytes plus 16 of data give 37, so enciphering does not change the payload's size.
  EXPECT_EQ(log[1], "parse_bank: version=2, num_sounds=1, index_offset=37, encrypted=true");
  // The key must not appear in any log line.
  for (const auto& l : log) EXPECT_EQ(l.find(key), std::string::npos) << l;

  // The key is taken at parse time: a later change does not affect it.
  ::setenv(kBankKeyEnv, "other", 1);
  auto again = read_bank_sound(*b, b->sounds.at("hit"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, bytes("plain sound data"));
}

TEST_F(BankTest, PlainBankIgnoresTheKey) {
  ::setenv(kBankKeyEnv, "abc", 1);
  auto b = parse_bank(write("plain.vbank", make_bank({{"x", 1, bytes("raw")}})));
  ASSERT_TRUE(b.ok());
  // A version 1 bank holds plain data, so no key is stored even though one is set, and the bytes
  // come back unchanged.
  EXPECT_FALSE(b->key.has_value());
  auto data = read_bank_sound(*b, b->sounds.at("x"));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, bytes("raw"));
}

TEST_F(BankTest, SoundDataPastTheFileEndIsRefusedBeforeReading) {
  auto b = parse_bank(write("p.vbank", make_bank({{"x", 1, bytes("raw")}})));
  ASSERT_TRUE(b.ok());
  BankEntry e = b->sounds.at("x");
  // The largest 64-bit length makes offset plus length wrap: 21 + (2^64 - 1) becomes 20, which a
  // simple comparison with the file size would accept.
  e.length = ~std::uint64_t{0};
  auto data = read_bank_sound(*b, e);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error(), "unexpected end of file");
}

TEST_F(BankTest, EncipheredSoundDecodes) {
  TempDir tmp;
  const std::string wav = (tmp / "t.wav").string();
  ASSERT_TRUE(velmora::testing::make_tone(wav, 16000, 1, 0.25, {"-c:a", "pcm_s16le"}));
  ::setenv(kBankKeyEnv, "k3y", 1);
  auto b = parse_bank(write("snd.vbank", make_bank({{"tone", 1, read_bytes(wav)}}, 2, "k3y")));
  ASSERT_TRUE(b.ok());
  auto data = read_bank_sound(*b, b->sounds.at("tone"));
  ASSERT_TRUE(data.ok());
  // The decoder gets only the deciphered bytes, not the format code, so they must be a valid WAV
  // file by themselves.
  auto audio = decode_bank_payload(std::move(*data));
  ASSERT_TRUE(audio.ok()) << audio.error();
  // 16000 frames a second for 0.25 seconds in one channel.
  EXPECT_EQ(audio->samples.size(), 4000u);
}

}  // namespace
}  // namespace velmora
