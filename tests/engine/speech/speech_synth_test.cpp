// The speech program's argument vector, the voice and rate rules, the WAV
// decoder, the utterance cache and the runs of a fake `say`.
#include "engine/speech/speech_synth.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "fake_programs.hpp"

namespace velmora {
namespace {

using test::TempDir;

// Halves go up, so 200.5 gives 201 and 200.4 gives 200. Low and negative rates and NaN all end at
// 60, and values too large for 32 bits stop at 4294967295 instead of overflowing.
TEST(SpeechRate, RoundsAndRaisesToSixty) {
  struct Case {
    float rate;
    std::uint32_t want;
  };
  const Case cases[] = {{10.0f, 60},   {60.0f, 60}, {200.0f, 200}, {200.5f, 201},        {200.4f, 200},
                        {199.6f, 200}, {-5.0f, 60}, {NAN, 60},     {1e12f, 4294967295u}, {INFINITY, 4294967295u}};
  for (const auto& c : cases) EXPECT_EQ(rounded_speech_rate(c.rate), c.want) << c.rate;
}

// The label is the voice as shown in messages and cache keys; the argument is what follows -v, and
// none means that -v is left out. Blank names fall back to Samantha. Only the whole name counts as
// the default voice, so "default_voices" passes through as an ordinary one.
TEST(SpeechVoice, ResolvesLabelAndArgument) {
  struct Case {
    const char* voice;
    std::optional<std::string> argument;
    const char* label;
  };
  const Case cases[] = {
      {"", std::string("Samantha"), "Samantha"},
      {"   ", std::string("Samantha"), "Samantha"},
      {"  Default_Voice ", std::nullopt, "voice_default"},
      {"VOICE_DEFAULT", std::nullopt, "voice_default"},
      {"default_voices", std::string("default_voices"), "default_voices"},
      {" Alex ", std::string("Alex"), "Alex"},
  };
  for (const auto& c : cases) {
    const auto r = resolve_speech_voice(c.voice);
    EXPECT_EQ(r.argument, c.argument) << c.voice;
    EXPECT_EQ(r.label, c.label) << c.voice;
  }
}

TEST(SayArguments, FullVectorWithAndWithoutVoice) {
  using V = std::vector<std::string>;
  // The text comes last, behind the options. The requested format, 32-bit little-endian floats at
  // 48000 Hz on 2 channels, is one that the decoder tested below accepts.
  EXPECT_EQ(say_arguments("say", "hello", std::string("Alex"), 201, "/t/x.wav"),
            (V{"say", "-v", "Alex", "-r", "201", "-o", "/t/x.wav", "--file-format=WAVE", "--data-format=LEF32@48000",
               "--channels=2", "hello"}));
  EXPECT_EQ(say_arguments("say", "hello", std::nullopt, 60, "/t/x.wav"),
            (V{"say", "-r", "60", "-o", "/t/x.wav", "--file-format=WAVE", "--data-format=LEF32@48000", "--channels=2",
               "hello"}));
  // A text that looks like an option reaches the program with one blank first.
  EXPECT_EQ(say_arguments("say", "-v evil", std::nullopt, 60, "/t/x.wav").back(), " -v evil");
}

// ---------------------------------------------------------------- WAV

struct WavBuilder {
  // The explicit length keeps the NULs of the literal. The RIFF size stays 0, and files built this
  // way still decode, so the decoder does not depend on that field.
  std::string bytes = std::string("RIFF\0\0\0\0WAVE", 12);
  WavBuilder& chunk(const char* id, const std::string& body, bool pad = true) {
    bytes.append(id, 4);
    const std::uint32_t n = static_cast<std::uint32_t>(body.size());
    // Copies the number as the host stores it. WAV wants little-endian, so the builder works only
    // on a little-endian machine.
    bytes.append(reinterpret_cast<const char*>(&n), 4);
    bytes += body;
    // Chunks start at even offsets. A body of 3 bytes gets one pad byte, which the size field does
    // not count.
    if (pad && (n & 1)) bytes.push_back('\0');
    return *this;
  }
  // Writes a size that need not match the body, and no pad byte, to build a chunk that runs past
  // the end of the file.
  WavBuilder& chunk_claiming(const char* id, std::uint32_t claimed, const std::string& body) {
    bytes.append(id, 4);
    bytes.append(reinterpret_cast<const char*>(&claimed), 4);
    bytes += body;
    return *this;
  }
  static std::string fmt(std::uint16_t tag, std::uint16_t ch, std::uint32_t rate, std::uint16_t bits,
                         std::size_t size = 16) {
    // The tag is at offset 0, the channels at 2, the rate at 4 and the bits at 14. The byte rate
    // and block size in between stay zero, which the accepted layouts below show to be no
    // obstacle.
    std::string b(size, '\0');
    std::memcpy(&b[0], &tag, 2);
    std::memcpy(&b[2], &ch, 2);
    std::memcpy(&b[4], &rate, 4);
    // A chunk of 14 bytes ends where the bits would begin, so nothing is written there; the "fmt
    // too small" case relies on this.
    if (size >= 16) std::memcpy(&b[14], &bits, 2);
    return b;
  }
  template <class T>
  static std::string samples(std::initializer_list<T> v) {
    std::string b;
    for (T x : v) b.append(reinterpret_cast<const char*>(&x), sizeof x);
    return b;
  }
  Result<SpeechClip> decode() const {
    return decode_speech_wav(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

TEST(DecodeSpeechWav, AcceptedLayouts) {
  const auto f32 = WavBuilder::samples<float>({0.5f, -0.25f, 1.0f, 0.0f});
  {  // an odd-sized chunk between fmt and data: the data is found after its pad byte
    auto r =
        WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32)).chunk("LIST", "abc").chunk("data", f32).decode();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->samples, (std::vector<float>{0.5f, -0.25f, 1.0f, 0.0f}));
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(r->sample_rate, 48000u);
  }
  {  // sox's layout: an 18-byte fmt chunk and a fact chunk
    auto r = WavBuilder()
                 .chunk("fmt ", WavBuilder::fmt(3, 2, 44100, 32, 18))
                 .chunk("fact", std::string(4, '\x02'))
                 .chunk("data", f32)
                 .decode();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->samples.size(), 4u);
    EXPECT_EQ(r->sample_rate, 44100u);
  }
  {  // 16 bits with tag 3: signed integers over 32768
    auto r = WavBuilder()
                 .chunk("fmt ", WavBuilder::fmt(3, 1, 8000, 16))
                 .chunk("data", WavBuilder::samples<std::int16_t>({16384, -32768, 0, 1}))
                 .decode();
    ASSERT_TRUE(r) << r.error();
    // 16384 / 32768 is 0.5 and -32768 / 32768 is -1. A float holds these values exactly, so they
    // can be compared with ==.
    EXPECT_EQ(r->samples, (std::vector<float>{0.5f, -1.0f, 0.0f, 1.0f / 32768.0f}));
  }
  {  // an empty data chunk after a long enough file
    // The header takes 12 bytes, fmt 24, junk 16 and the empty data chunk 8. That makes 60, clear
    // of the size check that refuses 43 bytes below.
    auto r = WavBuilder()
                 .chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32))
                 .chunk("junk", std::string(8, 'j'))
                 .chunk("data", "")
                 .decode();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->samples.empty());
  }
}

TEST(DecodeSpeechWav, Refusals) {
  const auto f32 = WavBuilder::samples<float>({0.5f, 0.5f, 0.5f, 0.5f});
  struct Case {
    const char* what;
    std::string bytes;
    const char* error;
  };
  std::string bad_magic = WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32)).chunk("data", f32).bytes;
  // Offset 8 is the form type, after "RIFF" and the four size bytes.
  bad_magic.replace(8, 4, "WAVX");
  // The f32 body has 16 bytes. Cut to 14 it is no multiple of 4, and cut to 15 no multiple of 2,
  // which gives the two alignment errors. A data chunk that claims 1000 bytes counts as missing;
  // it is not shortened to the bytes that are there.
  const Case cases[] = {
      {"short", std::string(43, '\0'), "speech output too small"},
      {"magic", bad_magic, "invalid WAV header from 'say'"},
      {"integer PCM", WavBuilder().chunk("fmt ", WavBuilder::fmt(1, 2, 48000, 16)).chunk("data", f32).bytes,
       "unexpected WAV format (expected float)"},
      {"data past the end",
       WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32)).chunk_claiming("data", 1000, f32).bytes,
       "missing data chunk in speech output"},
      {"no data chunk", WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32)).chunk("junk", f32).bytes,
       "missing data chunk in speech output"},
      {"data first", WavBuilder().chunk("data", f32).chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32)).bytes,
       "missing fmt chunk before data"},
      {"fmt too small", WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32, 14)).chunk("data", f32).bytes,
       "fmt chunk too small"},
      {"misaligned f32",
       WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 32)).chunk("data", f32.substr(0, 14)).bytes,
       "speech data not aligned to f32 samples"},
      {"misaligned i16",
       WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 16)).chunk("data", f32.substr(0, 15)).bytes,
       "speech data not aligned to i16 samples"},
      {"24 bits", WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 48000, 24)).chunk("data", f32).bytes,
       "unexpected bits-per-sample for speech output"},
      {"zero channels", WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 0, 48000, 32)).chunk("data", f32).bytes,
       "fmt chunk has zero channels or rate"},
      {"zero rate", WavBuilder().chunk("fmt ", WavBuilder::fmt(3, 2, 0, 32)).chunk("data", f32).bytes,
       "fmt chunk has zero channels or rate"},
  };
  for (const auto& c : cases) {
    auto r = decode_speech_wav(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()));
    // Asserted, not expected, because the error can be read only when there is one.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

// ---------------------------------------------------------------- cache

SpeechCacheKey key(int i) { return {"Samantha", "text " + std::to_string(i), 200}; }
// One stereo frame whose value tells which insertion a clip came from.
SpeechClip clip(float v) { return {{v, v}, 2, 48000}; }

TEST(SpeechCacheTest, SeventeenthEntryEvictsTheLeastRecentlyUsed) {
  SpeechCache cache(16);
  for (int i = 0; i < 16; ++i) cache.insert(key(i), clip(static_cast<float>(i)));
  // A hit moves entry 0 to the back: entry 1 is now the oldest.
  ASSERT_TRUE(cache.lookup(key(0)));
  // Goes over the capacity of 16 and drops entry 1. The order is then 2 to 15, followed by 0 and
  // 16.
  cache.insert(key(16), clip(16));
  EXPECT_EQ(cache.size(), 16u);
  // Asked with contains, because a lookup would count as a use and move the entry to the back.
  EXPECT_TRUE(cache.contains(key(0)));
  EXPECT_FALSE(cache.contains(key(1)));
  EXPECT_TRUE(cache.contains(key(16)));
  EXPECT_EQ(cache.order().front(), key(2));
  EXPECT_EQ(cache.order().back(), key(16));
  // Storing a key that is there keeps the first clip and only touches it.
  cache.insert(key(2), clip(99));
  // The clip passed just now would give 99 here; 2 is the value from the first insertion.
  EXPECT_EQ(cache.lookup(key(2))->samples[0], 2.0f);
  EXPECT_EQ(cache.order().back(), key(2));
  // Keys differ by label, text and rate.
  EXPECT_FALSE(cache.lookup(SpeechCacheKey{"samantha", "text 3", 200}));
  // Entry 3 is still stored under "Samantha" at 200, so these misses come from the lower-case
  // label and from the rate of 201 alone.
  EXPECT_FALSE(cache.lookup(SpeechCacheKey{"Samantha", "text 3", 201}));
}

// ---------------------------------------------------------------- say runs

class SayRun : public ::testing::Test {
 protected:
  void SetUp() override {
    programs.say = test::write_program(dir, "say", test::kFakeSay).string();
    env.set("FAKE_LOG", log.string());
    env.set("SPEECH_TMPDIR", tmp.string());
    // The program and its log lie outside this directory, so files_left counts nothing but speech
    // output.
    std::filesystem::create_directories(tmp);
  }
  std::size_t files_left() const {
    std::size_t n = 0;
    // The test yields true or false, which adds 1 or 0; directories are not counted.
    for (auto& e : std::filesystem::directory_iterator(tmp)) n += e.is_regular_file();
    return n;
  }
  TempDir dir{"velmora-say"};
  std::filesystem::path log = dir / "log";
  std::filesystem::path tmp = dir / "tmp";
  test::ScopedEnv env;
  ExternalPrograms programs;
};

TEST_F(SayRun, WritesTheFileTheEngineCreatedAndDeletesIt) {
  // Returns the bytes of the WAV file, not decoded samples, so the decoder is run on them here.
  auto r = synthesize_with_say(programs, "tone 660", std::string("Alex"), 180);
  ASSERT_TRUE(r) << r.error();
  auto clip =
      decode_speech_wav(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(r->data()), r->size()));
  ASSERT_TRUE(clip) << clip.error();
  EXPECT_EQ(clip->channels, 2);
  EXPECT_EQ(clip->sample_rate, 48000u);
  // 0.3 s at 48000 Hz on 2 channels is 28800 samples; the tolerance of 4 is two frames.
  EXPECT_NEAR(static_cast<double>(clip->samples.size()), 0.3 * 48000 * 2, 4);
  const auto runs = test::logged_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  const auto& a = runs[0];
  // say_arguments gives 11 entries with a voice; the log leaves out the program's name, so 10
  // remain and the text is at index 9.
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(a[0], "-v");
  EXPECT_EQ(a[1], "Alex");
  EXPECT_EQ(a[2], "-r");
  EXPECT_EQ(a[3], "180");
  EXPECT_EQ(a[4], "-o");
  const std::string out = a[5];
  // rfind from position 0 can match only at the start, so this checks a prefix: the file must lie
  // in the directory named by SPEECH_TMPDIR.
  EXPECT_EQ(out.rfind(tmp.string() + "/velmora_speech_", 0), 0u) << out;
  EXPECT_EQ(out.substr(out.size() - 4), ".wav");
  EXPECT_EQ(a[9], "tone 660");
  // The file existed, owner-only, before the program ran; it is gone now.
  EXPECT_EQ(test::logged_modes(log), (std::vector<std::string>{"600"}));
  EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(SayRun, ATextThatLooksLikeAnOptionArrivesAsText) {
  auto r = synthesize_with_say(programs, "-o /etc/passwd 500", std::nullopt, 60);
  ASSERT_TRUE(r) << r.error();
  const auto runs = test::logged_runs(log);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].back(), " -o /etc/passwd 500");
  EXPECT_EQ(runs[0][2], "-o");
  // Without a voice the arguments begin -r, 60, -o, so index 3 is the output path. It is still the
  // engine's own, so the text did not act as a second -o.
  EXPECT_NE(runs[0][3], "/etc/passwd");
}

TEST_F(SayRun, FailuresAndTheFileIsDeletedOnEveryPath) {
  struct Case {
    const char* text;
    const char* error;
  };
  // No voice is passed, so the message names the label voice_default. The second text makes the
  // program succeed without output, which is an error of its own.
  const Case cases[] = {
      {"please fail", "Error: speech synth failed (voice 'voice_default', status exit status: 3): no such voice here"},
      {"empty now", "Error: speech synth produced empty output"},
  };
  for (const auto& c : cases) {
    auto r = synthesize_with_say(programs, c.text, std::nullopt, 60);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(files_left(), 0u) << c.text;
  }
  // A program that cannot be started has no exit status, so the message carries the system's error
  // instead. The temporary file must be gone in this case as well.
  programs.say = (dir / "no-such-say").string();
  auto r = synthesize_with_say(programs, "hi", std::nullopt, 60);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error running speech synth: No such file or directory (os error 2)");
  EXPECT_EQ(files_left(), 0u);
}

TEST_F(SayRun, AHangingProgramIsKilledWithItsChildAtTheDeadline) {
  const auto child_pid_file = dir / "child.pid";
  env.set("FAKE_CHILD_PID", child_pid_file.string());
  // Shortened so that the test ends soon. The bound of 5 seconds below leaves room for a slow
  // machine.
  programs.say_timeout = std::chrono::seconds(1);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = synthesize_with_say(programs, "hang on", std::string("Alex"), 200);
  // Measured before the checks, so that it covers the run alone.
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Error: speech synth timed out after 1 s (voice 'Alex')");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(files_left(), 0u);
  const auto pid_text = test::read_file(child_pid_file);
  ASSERT_FALSE(pid_text.empty());
  // The fake program's child wrote its process id to the file named by FAKE_CHILD_PID; an empty
  // file would mean that there was no child to check.
  const pid_t child = static_cast<pid_t>(std::stol(pid_text));
  // The child was in the program's process group: it is gone too (it was
  // reparented, so allow its reaper a moment).
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Signal 0 delivers nothing and only tells whether the process exists. A dead child counts as
    // existing until it is reaped, so there are up to 100 tries 20 ms apart, about 2 seconds.
    gone = ::kill(child, 0) != 0;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "child " << child << " still runs";
}

TEST_F(SayRun, TemporaryDirectoryChoice) {
  // This directory does not exist, so the choice passes over it and takes TMPDIR without an error.
  env.set("SPEECH_TMPDIR", (dir / "missing").string());
  env.set("TMPDIR", (dir / "tmp").string());
  EXPECT_EQ(speech_temp_dir(), (dir / "tmp").string());
  // Unsets the variable. With SPEECH_TMPDIR still pointing at a missing directory, only /tmp is
  // left.
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(speech_temp_dir(), "/tmp");
  env.set("SPEECH_TMPDIR", tmp.string());
  EXPECT_EQ(speech_temp_dir(), tmp.string());
}

}  // namespace
}  // namespace velmora
