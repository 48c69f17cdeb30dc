/*
 * Exercises bank loading from raw file bytes up to the text replies of the list commands. Images
 * are built in memory by make_bank, stored in a temporary directory through the fixture's write,
 * and then handed by path to parse_bank or the list functions, whose results, log lines and
 * messages are compared word for word. BankTest owns the directory, the log filled by capture()
 * and a guard for the key variable; BankDirTest adds a tree of good, broken and ignored files. The
 * list tests run their steps against one BankList, so an expectation depends on the calls before
 * it.
 */
#include "engine/loading/bank.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {
namespace {

using velmora::testing::read_bytes;
using velmora::testing::TempDir;
using velmora::testing::write_bytes;

// One sound to place in an image. Tests fill it by position, as in {"Boom", 2, bytes("xyz"), 7,
// 9}, so the field order must not change. The code is a raw byte rather than an AudioFormat, which
// lets a test write whatever value it likes.
struct SoundSpec {
  std::string id;
  std::uint8_t code = 1;
  std::vector<std::uint8_t> data;
  std::uint32_t extra32 = 0;
  std::uint16_t extra16 = 0;
};

// Appends the low width bytes of v, least significant first: put(b, 300, 4) adds 2c 01 00 00.
// Higher bytes are dropped silently, and width must not exceed 8, since shifting a 64-bit value by
// 64 or more is undefined.
void put(std::vector<std::uint8_t>& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A bank image: header, the sounds' data (enciphered with key when given),
// then the index.
std::vector<std::uint8_t> make_bank(const std::vector<SoundSpec>& sounds, std::uint32_t version = 1,
                                    const std::string& key = "") {
  // The header takes 5 + 4 + 4 + 8 = 21 bytes: magic at 0, version at 5, sound count at 9, index
  // offset at 13. The error cases below patch these positions by number, so a layout change must
  // be carried over to them.
  std::vector<std::uint8_t> b = {'V', 'B', 'A', 'N', 'K'};
  put(b, version, 4);
  put(b, sounds.size(), 4);
  put(b, 0, 8);  // index offset, patched below
  std::vector<std::uint64_t> offsets;
  for (const auto& s : sounds) {
    // Offsets count from the start of the file, and must be taken before the data is appended. The
    // first sound is therefore at 21.
    offsets.push_back(b.size());
    std::vector<std::uint8_t> d = s.data;
    // The key repeats along the data and starts again at its first byte for each sound, so one
    // sound can be deciphered without the others. XOR keeps the length unchanged, which is why the
    // index can use the plain size. The version is not tied to the key: a caller wanting an
    // enciphered bank passes 2 as well.
    for (std::size_t i = 0; i < d.size() && !key.empty(); ++i) d[i] ^= static_cast<std::uint8_t>(key[i % key.size()]);
    b.insert(b.end(), d.begin(), d.end());
  }
  const std::uint64_t index = b.size();
  // The index position is known only once the data is written, so the eight zero bytes at 13 are
  // overwritten here in the same byte order as put uses.
  for (int i = 0; i < 8; ++i) b[13 + i] = static_cast<std::uint8_t>(index >> (8 * i));
  for (std::size_t k = 0; k < sounds.size(); ++k) {
    const auto& s = sounds[k];
    // An index entry is the id length, the id, then code, offset, data length and the two extra
    // values: 27 bytes plus the id. A one-letter id gives 28 bytes.
    put(b, s.id.size(), 4);
    b.insert(b.end(), s.id.begin(), s.id.end());
    b.push_back(s.code);
    put(b, offsets[k], 8);
    put(b, s.data.size(), 8);
    put(b, s.extra32, 4);
    put(b, s.extra16, 2);
  }
  return b;
}

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Remembers an environment variable and puts it back on destruction. It does not clear the
// variable, so a test that depends on the value has to set or unset it first.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was absent at the start is removed again rather than set to an empty string,
    // so later tests see the same state as before.
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard.
  const char* name_;
  std::optional<std::string> old_;
};

class BankTest : public ::testing::Test {
 protected:
  // Creates the parent directories, so a name may contain subdirectories such as
  // "tree/sub/b.vbank". Writing to a name a second time replaces the content, which the reload
  // tests use to break a bank that is already loaded. The returned path is the exact text expected
  // in messages.
  std::string write(const std::string& name, const std::vector<std::uint8_t>& b) {
    const std::string p = dir.file(name);
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    write_bytes(p, b);
    return p;
  }
  // The callback holds a pointer to the fixture and must not be called after the test ends. Lines
  // are copied into log and add up over several calls, so fixed positions such as log[0] suit only
  // the first captured call.
  BankLogFn capture() {
    return [this](std::string_view l) { log.emplace_back(l); };
  }
  TempDir dir;
  std::vector<std::string> log;
  // GoogleTest builds a new fixture for each test, so whatever a test does to the key variable is
  // undone before the next one starts.
  EnvGuard key_guard{kBankKeyEnv};
};

TEST(AudioFormatCodes, MapAsDocumented) {
  // The codes are held as int so that a failure prints a number and not a character. Codes 0, 7,
  // 200 and 255 have no format of their own here and must fall back to Wav instead of failing.
  const std::vector<std::pair<int, AudioFormat>> table = {
      {0, AudioFormat::Wav},  {1, AudioFormat::Wav},  {2, AudioFormat::Ogg},      {3, AudioFormat::Mp3},
      {4, AudioFormat::Flac}, {5, AudioFormat::Opus}, {6, AudioFormat::VwavOpus}, {7, AudioFormat::Wav},
      {200, AudioFormat::Wav}, {255, AudioFormat::Wav}};
  for (auto [code, fmt] : table) EXPECT_EQ(audio_format_from_code(static_cast<std::uint8_t>(code)), fmt) << code;
  EXPECT_STREQ(audio_format_name(AudioFormat::VwavOpus), "VwavOpus");
  EXPECT_STREQ(audio_format_name(AudioFormat::Mp3), "Mp3");
}

TEST(UnicodeLower, FoldsBeyondAscii) {
  EXPECT_EQ(unicode_lower("BOOM Boom"), "boom boom");
  EXPECT_EQ(unicode_lower("ÄÖÜ-ΣΑ-ЖУК"), "äöü-σα-жук");
  // The literals are split because a hex escape takes every hex digit that follows: "\xffB" would
  // be read as one escape. The stray byte ff is no valid UTF-8 and must come out as the
  // replacement character ef bf bd, with folding going on after it.
  EXPECT_EQ(unicode_lower("a\xff" "B"), "a\xef\xbf\xbd" "b");
}

TEST_F(BankTest, ParsesEntriesUnderLowerCasedIds) {
  // "Boom" and "boom" fold to the same id, so three index entries leave two sounds in the map. The
  // data sizes 3, 2 and 5 put the index at 21 + 10 = 31, the value expected in the log.
  const std::string p = write("a.vbank", make_bank({{"Boom", 2, bytes("xyz"), 7, 9},
                                                   {"kick", 5, bytes("kk"), 1, 2},
                                                   {"boom", 4, bytes("later"), 3, 4}}));
  auto b = parse_bank(p, capture());
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_EQ(b->path, p);
  // num_sounds is the count from the header and still includes the entry that was replaced; the
  // size of the map does not.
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
  auto data = read_bank_sound(*b, boom);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, bytes("later"));

  // One line for opening, one for the header and one for each of the three entries; checking the
  // count first keeps the indexing below in range.
  ASSERT_GE(log.size(), 5u);
  EXPECT_EQ(log[0], "parse_bank: opening bank file '" + p + "'");
  EXPECT_EQ(log[1], "parse_bank: version=1, num_sounds=3, index_offset=31, encrypted=false");
  EXPECT_EQ(log[2], "parse_bank: [0] id='boom', offset=21, length=3, format=Ogg");
}

TEST_F(BankTest, OnlyTheFirstFiveEntriesAreLogged) {
  std::vector<SoundSpec> s;
  for (int i = 0; i < 8; ++i) s.push_back({"s" + std::to_string(i), 1, bytes("d")});
  auto b = parse_bank(write("many.vbank", make_bank(s)), capture());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->sounds.size(), 8u);
  EXPECT_EQ(log.size(), 2u + 5u);
}

TEST_F(BankTest, EmptyBankReadsNoIndex) {
  auto img = make_bank({});
  // An offset of all ones lies past the end of any file. With a sound count of zero the parse must
  // still succeed, so the offset may not be followed or checked in that case.
  for (int i = 0; i < 8; ++i) img[13 + i] = 0xff;  // index offset far away
  auto b = parse_bank(write("empty.vbank", img));
  ASSERT_TRUE(b.ok()) << b.error();
  EXPECT_TRUE(b->sounds.empty());
}

// One damaged image and the full error it must produce. The image is made by a function, so it is
// built when the test runs and not while the parameter list is being set up.
struct BadBank {
  const char* name;
  std::function<std::vector<std::uint8_t>()> make;
  std::string error;
};

// BankTest already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would bring in a second Test base.
class BankParseErrors : public BankTest, public ::testing::WithParamInterface<BadBank> {};

TEST_P(BankParseErrors, Fail) {
  auto b = parse_bank(write("bad.vbank", GetParam().make()));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), GetParam().error);
}

// The sound's four data bytes occupy 21 to 24, so the index starts at 25. The cases below rely on
// those positions.
std::vector<std::uint8_t> one_sound() { return make_bank({{"a", 1, bytes("abcd")}}); }

INSTANTIATE_TEST_SUITE_P(
    Cases, BankParseErrors,
    ::testing::Values(
        BadBank{"magic",
                [] {
                  auto b = one_sound();
                  // Only the first magic byte changes; the rest of the image stays valid, so no
                  // other check can be what fails.
                  b[0] = 'W';
                  return b;
                },
                "Invalid bank format: missing VBANK magic"},
        BadBank{"version0",
                [] {
                  auto b = one_sound();
                  // Byte 5 is the lowest byte of the version. The other three are zero, so setting
                  // it alone sets the whole number.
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
                  const std::size_t idx = 21 + 4;
                  // Turns the id length into 4294967295. The parser has to report the short file
                  // instead of trusting the length.
                  for (int i = 0; i < 4; ++i) b[idx + i] = 0xff;
                  return b;
                },
                "unexpected end of file"},
        BadBank{"huge_sound_count",
                [] {
                  auto b = one_sound();
                  // The header now announces 4294967295 sounds while the index holds one, so the
                  // failure is expected when the entries run out.
                  for (int i = 0; i < 4; ++i) b[9 + i] = 0xff;
                  return b;
                },
                "unexpected end of file"},
        BadBank{"index_past_end",
                [] {
                  auto b = one_sound();
                  // Byte 20 is the top byte of the index offset, which makes the offset huge while
                  // it stays positive as a signed 64-bit number.
                  b[20] = 0x7f;
                  return b;
                },
                "unexpected end of file"},
        BadBank{"index_cut",
                [] {
                  auto b = one_sound();
                  // Removes the last byte of the final 16-bit field, so even an entry that is
                  // short by one byte is an error.
                  b.pop_back();
                  return b;
                },
                "unexpected end of file"},
        BadBank{"bad_utf8_id", [] { return make_bank({{"ok\xc3(", 1, bytes("x")}}); },
                "invalid utf-8 in sound id at byte 2"},
        BadBank{"bad_utf8_id_then_cut",
                [] {
                  auto b = make_bank({{"\xff", 1, bytes("x")}});
                  // The 28-byte entry keeps 18 bytes: id length, id, code, offset and half of the
                  // data length. The id is thus complete but the entry is not, and the error must
                  // name the id, which fixes the order: an id is checked before the fields after
                  // it are read.
                  b.resize(b.size() - 10);
                  return b;
                },
                "invalid utf-8 in sound id at byte 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BankTest, PathErrorsUseTheSystemText) {
  auto missing = parse_bank(dir.file("missing.vbank"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  const std::string p = write("real.vbank", one_sound());
  // The path holds a NUL after the name of a real bank. Passed on as a C string it would end there
  // and open that bank, so success here would mean the rest of the path was ignored. The NUL is
  // built with std::string(1, '\0') because a literal would end at it.
  auto nul = parse_bank(p + std::string(1, '\0') + "x");
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");
}

// Opening a pipe for reading normally blocks until a writer appears, so a regression here shows up
// as a hanging test rather than a failed expectation.
TEST_F(BankTest, NamedPipeWithoutWriterFailsInsteadOfWaiting) {
  const std::string fifo = dir.file("pipe.vbank");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto b = parse_bank(fifo);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error(), "Illegal seek (os error 29)");
  auto d = decode_audio_path(fifo);
  EXPECT_FALSE(d.ok());
}

TEST_F(BankTest, EncipheredBankNeedsTheKey) {
  // The key has a two-byte UTF-8 character and is 7 bytes long. The 16 bytes of data run through
  // it more than twice, so both the wrap and the use of bytes instead of characters are covered.
  const std::string key = "s3cr\xc3\xa9t";
  const std::string p = write("enc.vbank", make_bank({{"Hit", 1, bytes("plain sound data")}}, 2, key));
  // An unset, an empty and a non-UTF-8 variable must all give this same message.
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
  // The index follows the 21-byte header and 16 bytes of data, hence 37.
  EXPECT_EQ(log[1], "parse_bank: version=2, num_sounds=1, index_offset=37, encrypted=true");
  // The key may not appear in any log line. It is passed as the failure text's subject only
  // through the line itself.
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
  EXPECT_FALSE(b->key.has_value());
  // The variable is set but the version is 1, so the bytes must come back as stored. Had the key
  // been applied, "raw" would be changed.
  auto data = read_bank_sound(*b, b->sounds.at("x"));
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(*data, bytes("raw"));
}

TEST_F(BankTest, SoundDataPastTheFileEndIsRefusedBeforeReading) {
  auto b = parse_bank(write("p.vbank", make_bank({{"x", 1, bytes("raw")}})));
  ASSERT_TRUE(b.ok());
  BankEntry e = b->sounds.at("x");
  // The largest 64-bit length makes offset + length wrap: 21 + (2^64 - 1) gives 20, which is
  // inside the file. The bounds check must therefore not rest on a plain sum. Only a copy of the
  // entry is altered.
  e.length = ~std::uint64_t{0};
  auto data = read_bank_sound(*b, e);
  ASSERT_FALSE(data.ok());
  EXPECT_EQ(data.error(), "unexpected end of file");
}

TEST_F(BankTest, EncipheredSoundDecodes) {
  TempDir tmp;
  const std::string wav = tmp.file("t.wav");
  // A quarter of a second at 16000 samples per second in one channel gives the 4000 samples
  // expected at the end.
  ASSERT_TRUE(velmora::testing::make_tone(wav, 16000, 1, 0.25, {"-c:a", "pcm_s16le"}));
  ::setenv(kBankKeyEnv, "k3y", 1);
  auto b = parse_bank(write("snd.vbank", make_bank({{"tone", 1, read_bytes(wav)}}, 2, "k3y")));
  ASSERT_TRUE(b.ok());
  auto data = read_bank_sound(*b, b->sounds.at("tone"));
  ASSERT_TRUE(data.ok());
  auto audio = decode_bank_payload(std::move(*data));
  ASSERT_TRUE(audio.ok()) << audio.error();
  EXPECT_EQ(audio->samples.size(), 4000u);
}

TEST_F(BankTest, ListOperationsKeepOrderAndCountDuplicates) {
  BankList banks;
  // Two index entries fold to one id. Load and reload messages count index entries and say 2,
  // while the listing counts stored sounds and says 1.
  const std::string a = write("A.vbank", make_bank({{"one", 1, bytes("1")}, {"ONE", 1, bytes("1")}}));
  const std::string b = write("b.vbank", make_bank({{"two", 1, bytes("2")}}));
  EXPECT_EQ(cmd_list_banks(banks), "No banks loaded");
  ::testing::internal::CaptureStdout();
  // The third argument asks for the line on stdout. The two loads after it pass false, so the
  // captured text holds just one line, and loading a path again adds a second copy instead of
  // replacing the first.
  ASSERT_TRUE(load_bank(banks, a, true, capture()).ok());
  ASSERT_TRUE(load_bank(banks, b, false).ok());
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Loaded bank '" + a + "' with 2 sounds\n");
  EXPECT_EQ(log.back(), "load_bank: successfully loaded bank '" + a + "' with 2 sounds");
  EXPECT_EQ(cmd_list_banks(banks), a + " (1 sounds)\n" + b + " (1 sounds)\n" + a + " (1 sounds)");

  // Reload leaves one copy, at the end.
  ::testing::internal::CaptureStdout();
  // Both copies of the first bank are removed and one fresh copy is appended, so the other bank
  // moves to the front of the list.
  auto n = reload_bank(banks, a);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Reloaded bank '" + a + "' with 2 sounds\n");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(cmd_list_banks(banks), b + " (1 sounds)\n" + a + " (1 sounds)");

  ASSERT_TRUE(load_bank(banks, a, false).ok());
  // Unloading by a path in another letter case removes both copies.
  std::string upper = a;
  // The last seven characters are "A.vbank". Swapping the case of each letter gives a path that
  // matches only through the comparison that ignores case.
  upper.replace(upper.size() - 7, 7, "a.VBANK");
  auto removed = unload_bank(banks, upper);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(cmd_list_banks(banks), b + " (1 sounds)");

  auto again = unload_bank(banks, a);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Bank '" + a + "' is not loaded");
  auto not_loaded = reload_bank(banks, a);
  ASSERT_FALSE(not_loaded.ok());
  EXPECT_EQ(not_loaded.error(), "Bank '" + a + "' is not loaded");
}

TEST_F(BankTest, FailedLoadOrReloadLeavesTheListAlone) {
  BankList banks;
  const std::string a = write("a.vbank", make_bank({{"one", 1, bytes("1")}}));
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  // The text is 24 bytes, longer than the 21-byte header, so the error is about the magic and not
  // about a short file.
  auto bad = load_bank(banks, write("bad.vbank", bytes("nope nope nope nope nope")), false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "Invalid bank format: missing VBANK magic");
  write("a.vbank", bytes("broken now, not a bank"));
  auto r = reload_bank(banks, a);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(cmd_list_banks(banks), a + " (1 sounds)");
}

TEST(SameBankPath, ComparesCanonicalPathsThenLetterCase) {
  TempDir d;
  write_bytes(d.file("x.vbank"), {1});
  write_bytes(d.file("X.VBANK"), {2});
  // The directory has to exist for "sub/../x.vbank" to resolve to the file beside it.
  std::filesystem::create_directories(d.path() / "sub");
  EXPECT_TRUE(same_bank_path(d.file("x.vbank"), d.file("sub/../x.vbank")));
  EXPECT_TRUE(same_bank_path(d.file("x.vbank"), d.file("X.VBANK")));  // distinct files, same text but case
  // Neither file exists, so there is nothing to resolve and the texts are compared, with letters
  // outside ASCII folded too.
  EXPECT_TRUE(same_bank_path("/no/such/Ä.vbank", "/no/such/ä.VBANK"));
  EXPECT_FALSE(same_bank_path(d.file("x.vbank"), d.file("y.vbank")));
  EXPECT_FALSE(same_bank_path(d.file("x.vbank"), d.file("sub/x.vbank")));
}

class BankDirTest : public BankTest {
 protected:
  void SetUp() override {
    // The upper-case extension has to be accepted. Of the next two names, one ends in .bak and the
    // other is a dot file, whose name std::filesystem treats as having no extension; both must be
    // skipped though their content is a valid bank.
    good1 = write("tree/a.VBANK", make_bank({{"a", 1, bytes("a")}}));
    write("tree/c.vbank.bak", make_bank({{"c", 1, bytes("c")}}));
    write("tree/.vbank", make_bank({{"d", 1, bytes("d")}}));
    good2 = write("tree/sub/b.vbank", make_bank({{"b", 1, bytes("b")}, {"b2", 1, bytes("b")}}));
    // The magic is right but only one byte of the version follows. The file is found by its name
    // and fails when it is parsed.
    broken = write("tree/sub/deeper/broken.vbank", bytes("VBANK\x09"));
    root = dir.file("tree");
  }
  std::string root, good1, good2, broken;
};

TEST_F(BankDirTest, FindsBankFilesByExtensionAndSurvivesLinkCycles) {
  // Both links lead back to a directory above them, so a scan that follows links without
  // remembering where it has been would never finish. Each bank must still be reported once, under
  // its direct path.
  ASSERT_EQ(::symlink(root.c_str(), (root + "/sub/loop").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/sub").c_str(), (root + "/sub/deeper/up").c_str()), 0);
  std::vector<std::string> found;
  auto r = find_bank_files(root, found);
  ASSERT_TRUE(r.ok()) << r.error();
  // Directory order is unspecified, so the result is sorted before it is compared.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{good1, good2, broken}));

  std::vector<std::string> none;
  ASSERT_TRUE(find_bank_files(good1, none).ok());  // not a directory
  EXPECT_TRUE(none.empty());
}

TEST_F(BankDirTest, DirectoryLoadReportsEachFailure) {
  BankList banks;
  auto r = load_bank_directory(banks, root, capture());
  // A partial failure still counts as success for the call; the details are in the result, where
  // found is loaded plus failures.
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->found, 3u);
  EXPECT_EQ(r->loaded, 2u);
  ASSERT_EQ(r->failures.size(), 1u);
  // rfind with position 0 tests for a prefix, which leaves the reason after the colon open.
  EXPECT_EQ(r->failures[0].rfind("Failed to load '" + broken + "': ", 0), 0u);
  EXPECT_EQ(log.front(), "load_bank_directory: scanning directory '" + root + "'");

  const std::string reply = reply_load_bank(banks, root);
  EXPECT_EQ(reply, "Warning: loaded 2/3 bank(s) from '" + root + "' but failed to load 1: " + r->failures[0]);
}

TEST_F(BankDirTest, DirectoryRepliesCoverEveryOutcome) {
  BankList banks;
  std::filesystem::create_directories(dir.file("emptydir"));
  EXPECT_EQ(reply_load_bank(banks, dir.file("emptydir")),
            "Warning: no .vbank files found in '" + dir.file("emptydir") + "'");

  const std::string only_broken = dir.file("tree/sub/deeper");
  // This directory holds just the broken bank, so nothing loads and the reply turns from a warning
  // into an error.
  const std::string all_bad = reply_load_bank(banks, only_broken);
  EXPECT_EQ(all_bad.rfind("Error: failed to load banks from directory '" + only_broken +
                              "': Failed to load any banks: Failed to load '" + broken + "': ",
                          0),
            0u)
      << all_bad;

  const std::string sub = dir.file("tree/sub");
  std::filesystem::remove(broken);
  EXPECT_EQ(reply_load_bank(banks, sub), "OK: loaded 1/1 bank(s) from '" + sub + "'");
  // Only banks already loaded from below the directory are reloaded. The good bank at the top of
  // the tree was never loaded, so the count is 1 and not 2.
  EXPECT_EQ(reply_reload_bank(banks, root), "OK: reloaded 1 bank(s) from '" + root + "'");
  EXPECT_EQ(reply_reload_bank(banks, dir.file("emptydir")),
            "Error: failed to reload banks from directory '" + dir.file("emptydir") +
                "': No loaded banks found in directory '" + dir.file("emptydir") + "'");
  EXPECT_EQ(reply_unload_bank(banks, root), "OK: unloaded 1 bank from '" + root + "'");
  EXPECT_EQ(reply_unload_bank(banks, root), "Error: failed to unload '" + root +
                                                "': No loaded banks found in directory '" + root + "'");
}

TEST_F(BankDirTest, DirectoryReloadKeepsTheOldCopyOnFailure) {
  BankList banks;
  ASSERT_TRUE(load_bank(banks, good1, false).ok());
  ASSERT_TRUE(load_bank(banks, good2, false).ok());
  write("tree/sub/b.vbank", bytes("garbage garbage garbage"));
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The list starts as good1, good2. The first reloads and moves to the end, while the second
  // fails and keeps its old copy and place, so the listing ends as good2, good1 and the returned
  // count is 1.
  auto n = reload_bank_directory(banks, root, capture());
  ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(err, "Failed to reload '" + good2 + "': Invalid bank format: missing VBANK magic\n");
  EXPECT_EQ(cmd_list_banks(banks), good2 + " (2 sounds)\n" + good1 + " (1 sounds)");
}

TEST_F(BankTest, FileReplies) {
  BankList banks;
  const std::string a = write("r.vbank", make_bank({{"x", 1, bytes("1")}}));
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(reply_load_bank(banks, a), "OK: loaded bank '" + a + "'");
  EXPECT_EQ(reply_reload_bank(banks, a), "OK: reloaded bank '" + a + "'");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(reply_load_bank(banks, ""), "Error: failed to load bank '': No such file or directory (os error 2)");
  EXPECT_EQ(reply_reload_bank(banks, dir.file("zz.vbank")),
            "Error: failed to reload bank '" + dir.file("zz.vbank") + "': Bank '" + dir.file("zz.vbank") +
                "' is not loaded");
  // The reload left one copy, so this load makes two, which also brings out the plural in the
  // unload reply.
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  EXPECT_EQ(reply_unload_bank(banks, a), "OK: unloaded 2 banks from '" + a + "'");
  EXPECT_EQ(reply_unload_bank(banks, a), "Error: failed to unload '" + a + "': Bank '" + a + "' is not loaded");
  // The name up to the NUL is a real path, yet the call must fail with an invalid argument and
  // echo the path whole, NUL included.
  const std::string nul = a + std::string(1, '\0');
  EXPECT_EQ(reply_unload_bank(banks, nul), "Error: failed to unload '" + nul + "': Invalid argument (os error 22)");
}

TEST_F(BankTest, DumpBankPaths) {
  BankList banks;
  const std::string out = dir.file("paths.txt");
  EXPECT_EQ(cmd_dump_bank_paths(banks, out), "No banks loaded");
  // With no banks loaded the command must return before it creates the file.
  EXPECT_FALSE(std::filesystem::exists(out));

  const std::string a = write("d1.vbank", make_bank({}));
  const std::string b = write("d2.vbank", make_bank({}));
  ASSERT_TRUE(load_bank(banks, a, false).ok());
  ASSERT_TRUE(load_bank(banks, b, false).ok());
  write_bytes(out, std::vector<std::uint8_t>(100, 'z'));  // replaced whole
  EXPECT_EQ(cmd_dump_bank_paths(banks, out), "OK: dumped 2 bank path(s) to '" + out + "'");
  auto text = read_bytes(out);
  // The paths are joined by newlines, with none after the last.
  EXPECT_EQ(std::string(text.begin(), text.end()), a + "\n" + b);

  EXPECT_EQ(cmd_dump_bank_paths(banks, ""), "Error: failed to write '': No such file or directory (os error 2)");
  EXPECT_EQ(cmd_dump_bank_paths(banks, dir.file("no/such/dir/x.txt")),
            "Error: failed to write '" + dir.file("no/such/dir/x.txt") + "': No such file or directory (os error 2)");
}

}  // namespace
}  // namespace velmora
