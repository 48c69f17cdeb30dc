/*
 * Feeds generated sound files and hand-made bytes to the general decoder through its three
 * entries: a path, a block of memory and an open file descriptor. Fixtures are mostly encoded with
 * ffmpeg into a temporary directory, then decoded and compared with ffmpeg's own output, with
 * another decode or with a known sample count. Sample vectors are interleaved, so their sizes
 * count frames times channels. The remaining tests fix the exact error texts for refused input,
 * and how much sound survives when a file is cut, damaged or changes rate part way.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "audio_fixtures.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

// One row of the format table. The name serves as both file stem and test suffix, so it must be
// unique and may hold only letters, digits and underscores. The extension goes into the output
// path, and codec_args are handed to the fixture encoder.
struct FormatCase {
  const char* name;
  const char* ext;
  int rate;
  int channels;
  std::vector<std::string> codec_args;
};

class DecodeFormats : public ::testing::TestWithParam<FormatCase> {
 protected:
  // A function-local static gives all rows one directory, created on first use and removed at
  // program exit. Files do not collide because each row's name is different.
  static TempDir& dir() {
    static TempDir d;
    return d;
  }
};

// Each row is decoded twice, from the file and from memory. The file result is held against
// ffmpeg, and the memory result against the file result.
TEST_P(DecodeFormats, MatchesTheFfmpegCommandLine) {
  const auto& c = GetParam();
  const std::string path = (dir() / (std::string(c.name) + "." + c.ext)).string();
  ASSERT_TRUE(make_tone(path, c.rate, c.channels, 1.3, c.codec_args)) << "fixture " << path;
  const std::vector<float> want = ffmpeg_f32(path);
  ASSERT_FALSE(want.empty());

  auto from_file = decode_audio_path(path);
  ASSERT_TRUE(from_file.ok()) << from_file.error();
  // Both sides have the form "44100,2". The requested values are checked separately below, so a
  // fixture encoded at some other rate cannot pass unnoticed.
  EXPECT_EQ(std::to_string(from_file->sample_rate) + "," + std::to_string(from_file->channels),
            ffprobe_rate_channels(path));
  EXPECT_EQ(from_file->sample_rate, static_cast<std::uint32_t>(c.rate));
  EXPECT_EQ(from_file->channels, c.channels);
  // This has to stop the test on a mismatch, because the loop below indexes both vectors by the
  // length of want.
  ASSERT_EQ(from_file->samples.size(), want.size());
  float worst = 0;
  // Keeping only the largest difference gives one failure per file instead of one per sample. The
  // limit of 1e-6 is about a thirtieth of one 16-bit step (1/32768, about 3.05e-5).
  for (std::size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(from_file->samples[i] - want[i]));
  EXPECT_LE(worst, 1e-6f);

  auto from_memory = decode_bank_payload(read_bytes(path));
  ASSERT_TRUE(from_memory.ok()) << from_memory.error();
  // No tolerance here: where the bytes come from must not change a single sample.
  EXPECT_EQ(from_memory->samples, from_file->samples);
  EXPECT_EQ(from_memory->sample_rate, from_file->sample_rate);
  EXPECT_EQ(from_memory->channels, from_file->channels);
  EXPECT_FALSE(from_memory->metadata.has_value());
}

// Codecs and containers are crossed on purpose: FLAC and Opus each appear in two containers, and
// m4a carries both AAC and ALAC. A failure in one row can thus be told apart as a container or a
// codec problem.
INSTANTIATE_TEST_SUITE_P(Formats, DecodeFormats,
                         ::testing::Values(FormatCase{"wav_s16", "wav", 44100, 2, {"-c:a", "pcm_s16le"}},
                                           FormatCase{"wav_s24", "wav", 48000, 2, {"-c:a", "pcm_s24le"}},
                                           FormatCase{"wav_s32", "wav", 22050, 1, {"-c:a", "pcm_s32le"}},
                                           FormatCase{"wav_f32", "wav", 48000, 2, {"-c:a", "pcm_f32le"}},
                                           FormatCase{"wav_f64", "wav", 8000, 1, {"-c:a", "pcm_f64le"}},
                                           FormatCase{"wav_u8", "wav", 11025, 1, {"-c:a", "pcm_u8"}},
                                           FormatCase{"wav_adpcm", "wav", 22050, 2, {"-c:a", "adpcm_ms"}},
                                           FormatCase{"aiff", "aiff", 44100, 2, {"-c:a", "pcm_s16be"}},
                                           FormatCase{"caf", "caf", 44100, 2, {"-c:a", "pcm_s16le"}},
                                           FormatCase{"flac", "flac", 44100, 2, {"-c:a", "flac"}},
                                           FormatCase{
                                               "flac_24", "flac", 96000, 1, {"-c:a", "flac", "-sample_fmt", "s32"}},
                                           FormatCase{"vorbis", "ogg", 44100, 2, {"-c:a", "libvorbis"}},
                                           FormatCase{"mp3", "mp3", 44100, 2, {"-c:a", "libmp3lame", "-b:a", "192k"}},
                                           FormatCase{"mp3_mono", "mp3", 22050, 1, {"-c:a", "libmp3lame"}},
                                           FormatCase{"aac", "m4a", 48000, 2, {"-c:a", "aac"}},
                                           FormatCase{"alac", "m4a", 44100, 2, {"-c:a", "alac"}},
                                           FormatCase{"mka_flac", "mka", 44100, 2, {"-c:a", "flac"}},
                                           FormatCase{"ogg_opus", "opus", 48000, 2, {"-c:a", "libopus"}},
                                           FormatCase{"webm_opus", "webm", 48000, 2, {"-c:a", "libopus"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// GoogleTest builds a new fixture object for each test, so every test starts with its own
// directory.
class DecodeGeneral : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(DecodeGeneral, UnrecognisedDataIsRefusedByTheProbe) {
  const std::string kProbe = "unsupported feature: core (probe): no suitable format reader found";
  const std::string text = "hello, this is not a sound file at all\n";
  // Empty input, readable text and a run of zeros must all end in the same probe error. Empty
  // input has no message of its own.
  for (const auto& bytes : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>(text.begin(), text.end()),
                            std::vector<std::uint8_t>(5000, 0)}) {
    auto r = decode_bank_payload(bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), kProbe);
  }
}

// A 94-byte WAV file whose metadata chunk claims about 2 GB (found by the
// fuzzer): the library must not allocate what the header claims.
TEST_F(DecodeGeneral, AChunkClaimingGigabytesAllocatesNothingLikeIt) {
  const std::vector<std::uint8_t> bytes = {
      0x52, 0x49, 0x46, 0x46, 0x26, 0x02, 0x00, 0x00, 0x57, 0x41, 0x56, 0x45, 0x66, 0x6d, 0x74, 0x20, 0x10, 0x00, 0x00,
      0x00, 0x01, 0x00, 0x01, 0x00, 0x40, 0x1f, 0x00, 0x20, 0x80, 0x3e, 0x00, 0x00, 0x02, 0x00, 0x10, 0x00, 0x4c, 0x49,
      0x53, 0x54, 0x1a, 0x00, 0x00, 0x84, 0x49, 0x4e, 0x46, 0x4f, 0x49, 0x53, 0x46, 0x54, 0x0e, 0x00, 0x00, 0x00, 0x4c,
      0x61, 0x76, 0x66, 0x35, 0x39, 0x2e, 0x32, 0x37, 0x2e, 0x31, 0x30, 0x30, 0x00, 0x64, 0x61, 0x74, 0x61, 0x00, 0x00,
      0x6f, 0x75, 0x74, 0x5f, 0x73, 0x61, 0x6d, 0x70, 0x6c, 0x65, 0x5f, 0x72, 0x61, 0x74, 0x00, 0x00, 0x08, 0x00};
  // ru_maxrss is a high-water mark for the whole process and never falls, so the difference covers
  // even memory that was freed again before the decoder returned. The allowance of 256 * 1024 KiB
  // is 256 MiB, about an eighth of the claimed size.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = decode_bank_payload(bytes);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_FALSE(r.ok());
  // Peak resident memory (KiB) grew by far less than the claim.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024);
}

TEST_F(DecodeGeneral, ContainersOutsideTheListAreRefused) {
  // Sun audio and raw ADTS are real formats the layer knows but we do not
  // accept.
  const std::string au = (dir / "t.au").string(), adts = (dir / "t.aac").string();
  ASSERT_TRUE(make_tone(au, 8000, 1, 0.5, {"-c:a", "pcm_s16be"}));
  // `-f adts` names the output format outright instead of leaving ffmpeg to pick it from the
  // extension.
  ASSERT_TRUE(make_tone(adts, 44100, 1, 0.5, {"-c:a", "aac", "-f", "adts"}));
  for (const auto& p : {au, adts}) {
    auto r = decode_audio_path(p);
    ASSERT_FALSE(r.ok()) << p;
    // The message is the same as for unrecognisable data, so callers cannot tell a refused
    // container from bytes that are no sound at all.
    EXPECT_EQ(r.error(), "unsupported feature: core (probe): no suitable format reader found");
  }
}

TEST_F(DecodeGeneral, CodecsOutsideTheListAreRefused) {
  const std::string mka = (dir / "ac3.mka").string();
  // The format table shows that Matroska audio itself is accepted, so this refusal must come from
  // the codec.
  ASSERT_TRUE(make_tone(mka, 48000, 2, 0.5, {"-c:a", "ac3"}));
  auto r = decode_audio_path(mka);
  ASSERT_FALSE(r.ok());
  // rfind with position 0 can match only at the start, which makes it a prefix test. The part
  // after the prefix is left open.
  EXPECT_EQ(r.error().rfind("unsupported feature: ", 0), 0u) << r.error();
}

TEST_F(DecodeGeneral, ContainerWithoutAudioHasNoDefaultTrack) {
  const std::string mkv = (dir / "video.mkv").string();
  // One video stream and no audio. The container passes the probe, so the failure arises only when
  // a track is chosen, and it has its own message.
  ASSERT_EQ(run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                         "color=c=black:s=16x16:d=0.2", "-c:v", "ffv1", mkv})
                .status,
            0);
  auto r = decode_audio_path(mkv);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no default audio track");
}

TEST_F(DecodeGeneral, TrackWithoutPacketsGivesDefaults) {
  const std::string wav = (dir / "empty.wav").string();
  // With zero audio frames ffmpeg writes a file that describes a track but holds no sound.
  ASSERT_TRUE(make_tone(wav, 22050, 1, 1.0, {"-c:a", "pcm_s16le", "-frames:a", "0"}));
  auto r = decode_audio_path(wav);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->samples.empty());
  // The file was made as 22050 Hz mono, yet the result says 48000 Hz stereo. With nothing decoded,
  // fixed defaults are reported instead of the header's values, and the call still succeeds.
  EXPECT_EQ(r->sample_rate, 48000u);
  EXPECT_EQ(r->channels, 2);
}

TEST_F(DecodeGeneral, TruncatedFilesKeepWhatDecodedBeforeTheCut) {
  for (const auto& [ext, args] :
       std::vector<std::pair<std::string, std::vector<std::string>>>{{"wav", {"-c:a", "pcm_s16le"}},
                                                                     {"flac", {"-c:a", "flac"}},
                                                                     {"mp3", {"-c:a", "libmp3lame"}},
                                                                     {"ogg", {"-c:a", "libvorbis"}}}) {
    const std::string full = (dir / ("full." + ext)).string();
    ASSERT_TRUE(make_tone(full, 44100, 2, 8.0, args));
    auto whole = decode_audio_path(full);
    ASSERT_TRUE(whole.ok()) << whole.error();
    auto bytes = read_bytes(full);
    bytes.resize(bytes.size() / 2 + 3);  // mid-packet
    auto part = decode_bank_payload(bytes);
    ASSERT_TRUE(part.ok()) << ext << ": " << part.error();
    // Half the bytes should hold roughly half the sound. The bounds of a quarter and the whole
    // leave room for headers, uneven packet sizes and the packet lost at the cut.
    EXPECT_GT(part->samples.size(), whole->samples.size() / 4) << ext;
    EXPECT_LT(part->samples.size(), whole->samples.size()) << ext;
    EXPECT_EQ(part->channels, 2) << ext;
    if (ext == "wav") {
      // PCM samples do not depend on one another, so what survives must be an exact prefix of the
      // full decode. The other formats are checked by length only.
      ASSERT_TRUE(std::equal(part->samples.begin(), part->samples.end(), whole->samples.begin()));
    }
  }
}

TEST_F(DecodeGeneral, CorruptMp3FramesAreSkipped) {
  const std::string mp3 = (dir / "c.mp3").string();
  ASSERT_TRUE(make_tone(mp3, 44100, 2, 3.0, {"-c:a", "libmp3lame"}));
  auto whole = decode_audio_path(mp3);
  ASSERT_TRUE(whole.ok());
  auto bytes = read_bytes(mp3);
  // Overwrites 700 bytes in the middle with a repeating pattern, leaving the start and end of the
  // file intact.
  for (std::size_t i = bytes.size() / 2; i < bytes.size() / 2 + 700; ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  auto r = decode_bank_payload(bytes);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LE(r->samples.size(), whole->samples.size());
  // Three seconds are about 115 frames of 1152 samples. The damage reaches only a few of them, so
  // a result below three quarters would mean that decoding stopped there instead of resuming.
  EXPECT_GT(r->samples.size(), whole->samples.size() * 3 / 4);
}

TEST_F(DecodeGeneral, RateChangePartWayKeepsAllSamplesUnderTheLastRate) {
  const std::string a = (dir / "a.mp3").string(), b = (dir / "b.mp3").string();
  // Without a Xing frame or an ID3 tag each file is a bare run of MP3 frames, so the two can be
  // joined with no length field or tag in the middle.
  ASSERT_TRUE(make_tone(a, 44100, 2, 1.0, {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"}));
  ASSERT_TRUE(make_tone(b, 32000, 2, 1.0, {"-c:a", "libmp3lame", "-write_xing", "0", "-id3v2_version", "0"}));
  auto ra = decode_audio_path(a), rb = decode_audio_path(b);
  ASSERT_TRUE(ra.ok() && rb.ok());
  auto joined = read_bytes(a);
  auto tail = read_bytes(b);
  joined.insert(joined.end(), tail.begin(), tail.end());
  auto r = decode_bank_payload(joined);
  ASSERT_TRUE(r.ok()) << r.error();
  // The first part was 44100 Hz. Its samples are not resampled, which is why the counts simply add
  // up, and only the last rate seen is reported.
  EXPECT_EQ(r->sample_rate, 32000u);
  // Within one frame of the two parts decoded on their own.
  const double want = static_cast<double>(ra->samples.size() + rb->samples.size());
  // The tolerance is 4608 values: one stereo frame of 1152 samples for each of the two parts.
  EXPECT_NEAR(static_cast<double>(r->samples.size()), want, 1152.0 * 2 * 2);
}

TEST_F(DecodeGeneral, PathErrorsUseTheSystemText) {
  auto missing = decode_audio_path((dir / "nope.wav").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  const std::string real = (dir / "real.wav").string();
  ASSERT_TRUE(make_tone(real, 8000, 1, 0.1, {"-c:a", "pcm_s16le"}));
  // The NUL is built with a count because a "\0" literal would be taken as an empty C string. A
  // call that stopped at the NUL would open real.wav, which exists, so only a check of the full
  // name gives this error.
  std::string with_nul = real + std::string(1, '\0') + "junk";
  auto nul = decode_audio_path(with_nul);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "Invalid argument (os error 22)");
}

TEST_F(DecodeGeneral, OpenFileDescriptorIsReadFromItsStart) {
  const std::string wav = (dir / "fd.wav").string();
  ASSERT_TRUE(make_tone(wav, 16000, 1, 0.5, {"-c:a", "pcm_s16le"}));
  int fd = ::open(wav.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  auto r = decode_audio_file(fd);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error();
  // Half a second at 16000 Hz mono is 8000 samples. They are read after the descriptor was closed,
  // so the result must not depend on it.
  EXPECT_EQ(r->samples.size(), 8000u);
}

// A RIFF WAVE header describing rate and channel values we refuse.
std::vector<std::uint8_t> wav_header(std::uint32_t rate, std::uint16_t channels) {
  std::vector<std::uint8_t> w;
  // Copies exactly four bytes, so every tag needs four characters. That is why "fmt " ends in a
  // space.
  auto s = [&](const char* t) { w.insert(w.end(), t, t + 4); };
  auto u32 = [&](std::uint32_t v) {
    // Low byte first, as RIFF requires: 8000 is 0x1f40 and is written as 40 1f 00 00.
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint16_t v) {
    w.push_back(static_cast<std::uint8_t>(v));
    w.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  s("RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: a 44-byte header plus 400 data bytes,
  // less 8, is 436.
  u32(36 + 400);
  s("WAVE");
  s("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(rate);
  u32(rate * channels * 2);
  u16(static_cast<std::uint16_t>(channels * 2));
  u16(16);
  s("data");
  u32(400);
  w.resize(w.size() + 400, 0x11);
  return w;
}

TEST_F(DecodeGeneral, ZeroRateOrChannelsIsRefused) {
  // The control case: the same builder with valid values decodes, so the refusals below are due to
  // the zero alone. 400 data bytes at 2 bytes per mono sample give 200 samples.
  auto ok = decode_bank_payload(wav_header(8000, 1));
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->samples.size(), 200u);
  for (auto [rate, ch] : {std::pair<std::uint32_t, std::uint16_t>{0, 1}, {8000, 0}}) {
    auto r = decode_bank_payload(wav_header(rate, ch));
    EXPECT_FALSE(r.ok()) << rate << " " << ch;
  }
}

}  // namespace
}  // namespace velmora
