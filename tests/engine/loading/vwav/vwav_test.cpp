/*
 * Checks the VWAV container from the header up: parse_vwav on hand-built images, then decode_vwav
 * with its payload hash and debug line, then the replies of cmd_vwav_info, and last the SHA-256
 * digests that the hash check rests on. header() makes raw headers whose fields may contradict one
 * another, while build_vwav_image wraps a real Ogg Opus stream, so layout faults and decoding
 * faults can be provoked apart. The error texts are compared as exact strings or prefixes, so
 * their wording is part of what is tested.
 */
#include "engine/loading/vwav/vwav.hpp"

#include <gtest/gtest.h>

#include "engine/loading/audio_fixtures.hpp"
#include "engine/loading/decode.hpp"
#include "engine/loading/vwav/sha256.hpp"

namespace velmora {
namespace {

using namespace velmora::testing;

// Header with explicit fields, for layout cases.
std::vector<std::uint8_t> header(std::uint16_t codec, std::uint32_t payload_offset, std::uint64_t payload_len,
                                 std::uint32_t meta_offset, std::uint32_t meta_len, std::size_t total) {
  // The image is never shorter than the header, so the fixed offsets written below stay inside the
  // vector even when total is small.
  std::vector<std::uint8_t> h(std::max<std::size_t>(total, kVwavHeaderSize), 0);
  std::memcpy(h.data(), "VWAV", 4);
  // Stores v with its lowest byte first: 45 as a four-byte offset becomes 2d 00 00 00. Bits above
  // w bytes are dropped.
  auto put = [&](std::size_t at, std::uint64_t v, int w) {
    for (int i = 0; i < w; ++i) h[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
  };
  // A fixed value that callers cannot choose. Bytes 6-7, 10-11 and those from 32 on are not
  // written and stay zero.
  put(4, 3, 2);
  put(8, codec, 2);
  put(12, payload_offset, 4);
  put(16, payload_len, 8);
  put(24, meta_offset, 4);
  put(28, meta_len, 4);
  return h;
}

struct LayoutCase {
  // Becomes part of the gtest name, so it must be unique in the suite and hold just letters,
  // digits and underscores.
  const char* name;
  std::vector<std::uint8_t> image;
  std::string error;  // empty: parses
};

class VwavLayout : public ::testing::TestWithParam<LayoutCase> {};

// Some images break more than one rule, and the expected text then shows which check runs first.
// codec0_before_layout also has metadata far outside its 40 bytes and a payload length of all
// ones, yet the codec must be reported.
TEST_P(VwavLayout, ChecksInOrder) {
  auto f = parse_vwav(GetParam().image);
  if (GetParam().error.empty()) {
    // The accepted cases mark the borders. exactly_to_end has 40 + 8 = 48 in a 48-byte image,
    // while a length of 9 gives 49 and fails as past_end. offsets_inside_header shows that a
    // payload offset of 8 is not refused for lying within the header.
    EXPECT_TRUE(f.ok()) << f.error();
  } else {
    ASSERT_FALSE(f.ok());
    // In the overflow case 40 plus a length of all ones would wrap to 39 in 64 bits and slip under
    // a plain end check, hence the separate message.
    EXPECT_EQ(f.error(), GetParam().error);
  }
}

// The payload must start at or after the metadata end rounded up to four. Metadata at 40 with
// length 5 ends at 45, rounded to 48: a payload at 45 is refused, one at 48 passes. For the same
// reason a payload at 40 to 44 is refused when metadata follows at 44, though the two do not
// touch. With maximum offsets the end is 0x1fffffffe, which no longer fits in 32 bits, and the
// overlap must still be found.
INSTANTIATE_TEST_SUITE_P(
    Cases, VwavLayout,
    ::testing::Values(LayoutCase{"minimal", header(1, 40, 0, 0, 0, 40), ""},
                      LayoutCase{"short",
                                 [] {
                                   // One byte less than the minimal case, with magic and fields
                                   // intact, so the length alone causes the refusal.
                                   auto h = header(1, 40, 0, 0, 0, 40);
                                   h.pop_back();
                                   return h;
                                 }(),
                                 "not a VWAV file"},
                      LayoutCase{"magic",
                                 [] {
                                   auto h = header(1, 40, 0, 0, 0, 40);
                                   // Spoils just the fourth byte, so a check of a shorter prefix
                                   // would let this image through.
                                   h[3] = 'X';
                                   return h;
                                 }(),
                                 "not a VWAV file"},
                      LayoutCase{"codec2", header(2, 40, 0, 0, 0, 40), "unsupported VWAV codec 2"},
                      LayoutCase{"codec0_before_layout", header(0, 0, ~0ull, 100, 100, 40), "unsupported VWAV codec 0"},
                      LayoutCase{"meta_end_rounded_up", header(1, 45, 0, 40, 5, 48),
                                 "invalid VWAV layout (payload overlaps metadata)"},
                      LayoutCase{"meta_end_aligned", header(1, 48, 0, 40, 5, 48), ""},
                      LayoutCase{"payload_before_meta", header(1, 40, 4, 44, 4, 48),
                                 "invalid VWAV layout (payload overlaps metadata)"},
                      LayoutCase{"meta_offsets_max", header(1, 0xffffffffu, 0, 0xffffffffu, 0xffffffffu, 40),
                                 "invalid VWAV layout (payload overlaps metadata)"},
                      LayoutCase{"overflow", header(1, 40, ~0ull, 0, 0, 40), "VWAV payload length overflow"},
                      LayoutCase{"past_end", header(1, 40, 9, 0, 0, 48), "VWAV payload extends past buffer"},
                      LayoutCase{"exactly_to_end", header(1, 40, 8, 0, 0, 48), ""},
                      LayoutCase{"offsets_inside_header", header(1, 8, 4, 0, 0, 40), ""}),
    [](const auto& info) { return std::string(info.param.name); });

class VwavFileTest : public ::testing::Test {
 protected:
  // Built on first use and shared by all tests of the fixture; a test that wants to damage the
  // stream has to copy it first.
  static const std::vector<std::uint8_t>& payload() {
    static const auto p = ogg_opus_stream(2, 312, opus_packets(2, 25));
    return p;
  }
  TempDir dir;
};

TEST_F(VwavFileTest, ParseGivesFieldsPayloadAndMetadata) {
  const std::string meta = R"({"bpm": 100, "tags": ["t"]})";
  // The braces give version 7 and codec 1. Without them the version is 1, as the info replies
  // below show.
  auto img = build_vwav_image(payload(), meta, {7, 1});
  auto f = parse_vwav(img);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_EQ(f->version, 7);
  EXPECT_EQ(f->codec, VwavCodec::Opus);
  EXPECT_EQ(f->meta_offset, 40u);
  EXPECT_EQ(f->meta_len, meta.size());
  // The metadata is 27 bytes long and ends at 67, so the builder has to pad before the payload to
  // reach a multiple of four.
  EXPECT_EQ(f->payload_offset % 4, 0u);
  EXPECT_EQ(f->payload_len, payload().size());
  EXPECT_TRUE(std::equal(f->payload.begin(), f->payload.end(), payload().begin(), payload().end()));
  ASSERT_TRUE(f->metadata.has_value());
  EXPECT_EQ(f->metadata->bpm, 100.0f);
}

TEST_F(VwavFileTest, UnreadableMetadataLeavesTheFileUsable) {
  // A repeated key, a fraction where a whole number is needed, text after the object, and two JSON
  // values that are no object. All of them cost the metadata but not the file.
  for (const std::string meta : {R"({"bpm": 1, "bpm": 2})", R"({"loop_start": 1.5})", "{} trailing", "null",
                                 "[null,null,null,null,null,null,null,null,null,null]"}) {
    auto f = parse_vwav(build_vwav_image(payload(), meta));
    ASSERT_TRUE(f.ok()) << meta;
    EXPECT_FALSE(f->metadata.has_value()) << meta;
  }
}

TEST_F(VwavFileTest, DecodeVerifiesTheHashAndAttachesMetadata) {
  const std::string sha = sha256_hex(payload());
  auto img = build_vwav_image(payload(), R"({"loop_start": 100, "content_sha256": ")" + sha + R"("})");
  // The log function is empty here, which works because the debug switch is off.
  auto r = decode_vwav(img, false, {});
  ASSERT_TRUE(r.ok()) << r.error();
  auto plain = decode_opus_payload(payload());
  ASSERT_TRUE(plain.ok());
  // The container must not alter the sound: the samples equal those of the bare payload decoded
  // directly.
  EXPECT_EQ(r->samples, plain->samples);
  EXPECT_EQ(r->sample_rate, 48000u);
  EXPECT_EQ(r->channels, 2);
  ASSERT_TRUE(r->metadata.has_value());
  EXPECT_EQ(r->metadata->loop_start, 100u);
}

TEST_F(VwavFileTest, HashMismatchFailsTheLoad) {
  const std::string sha = sha256_hex(payload());
  std::string upper = sha;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong(64, '0');
  // The stored hash is compared as exact text, so the right digest in capitals or with a leading
  // blank also fails. The message quotes it as stored.
  for (const auto& stored : {upper, wrong, " " + sha}) {
    auto r = decode_vwav(build_vwav_image(payload(), R"({"content_sha256": ")" + stored + R"("})"), false, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "VWAV payload hash mismatch (expected " + stored + ", got " + sha + ")");
  }
  // A corrupted payload is caught by the hash before decoding.
  auto img = build_vwav_image(payload(), R"({"content_sha256": ")" + sha + R"("})");
  img.back() ^= 1;
  auto r = decode_vwav(img, false, {});
  ASSERT_FALSE(r.ok());
  // Searching backwards from position 0 tests for a prefix, which leaves the digest of the damaged
  // payload open.
  EXPECT_EQ(r.error().rfind("VWAV payload hash mismatch (expected " + sha + ", got ", 0), 0u);
}

TEST_F(VwavFileTest, WithoutReadableMetadataNothingIsVerified) {
  const std::string wrong(64, '0');
  // The repeated bpm key makes the whole metadata unreadable, so the wrong hash beside it is never
  // compared.
  auto bad_meta = build_vwav_image(payload(), R"({"content_sha256": ")" + wrong + R"(", "bpm": 1, "bpm": 1})");
  auto r = decode_vwav(bad_meta, false, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->metadata.has_value());
  auto none = decode_vwav(build_vwav_image(payload(), std::nullopt), false, {});
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->metadata.has_value());
}

TEST_F(VwavFileTest, DecodeErrorsComeFromTheParserAndTheOpusDecoder) {
  // A header with an empty payload passes the parser, so this error comes from the Opus decoder.
  auto empty = decode_vwav(header(1, 40, 0, 0, 0, 40), false, {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error(), "missing opus ID header");
  auto codec = decode_vwav(header(5, 40, 0, 0, 0, 40), false, {});
  ASSERT_FALSE(codec.ok());
  EXPECT_EQ(codec.error(), "unsupported VWAV codec 5");
  auto p = payload();
  // Flips one bit in a copy of the stream. With no metadata there is no hash to compare, and the
  // checksum inside the stream reports the damage.
  p[p.size() / 2] ^= 0x40;
  auto crc = decode_vwav(build_vwav_image(p, std::nullopt), false, {});
  ASSERT_FALSE(crc.ok());
  EXPECT_EQ(crc.error(), "CRC32 hash mismatch");
}

TEST_F(VwavFileTest, DebugLineOnlyWhenSwitchedOn) {
  std::vector<std::string> lines;
  VwavLogFn log = [&](std::string_view l) { lines.emplace_back(l); };
  const std::string meta = R"({"bpm": 90})";
  auto img = build_vwav_image(payload(), meta);
  ASSERT_TRUE(decode_vwav(img, false, log).ok());
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(decode_vwav(img, true, log).ok());
  ASSERT_EQ(lines.size(), 1u);
  // meta_len counts the 11 stored bytes, not the longer JSON printed after it, where absent fields
  // appear as null and 90 as 90.0.
  EXPECT_EQ(lines[0], "VWAV parsed codec=Opus payload_len=" + std::to_string(payload().size()) +
                          " meta_len=" + std::to_string(meta.size()) +
                          R"( meta={"loop_start":null,"loop_end":null,"loop_xfade_ms":null,"gain_db":null,)"
                          R"("lufs":null,"bpm":90.0,"key":null,"bus":null,"preset":null,"tags":null,)"
                          R"("content_sha256":null})");
  ASSERT_TRUE(decode_vwav(build_vwav_image(payload(), std::nullopt), true, log).ok());
  EXPECT_EQ(lines.back(),
            "VWAV parsed codec=Opus payload_len=" + std::to_string(payload().size()) + " meta_len=0 meta=none");
}

TEST_F(VwavFileTest, InfoReplies) {
  EXPECT_EQ(cmd_vwav_info(std::nullopt), "Error: vwav_info requires a file");
  EXPECT_EQ(cmd_vwav_info(std::string()), "Error: vwav_info requires a file");
  const std::string missing = (dir / "none.vwav").string();
  EXPECT_EQ(cmd_vwav_info(missing), "Error reading '" + missing + "': No such file or directory (os error 2)");
  const std::string text = (dir / "notes.txt").string();
  write_bytes(text, std::vector<std::uint8_t>{'h', 'e', 'l', 'l', 'o'});
  EXPECT_EQ(cmd_vwav_info(text), "Error parsing VWAV '" + text + "': not a VWAV file");

  const std::string with_meta = (dir / "m.vwav").string();
  write_bytes(with_meta, build_vwav_image(payload(), "{}", {2, 1}));
  EXPECT_EQ(cmd_vwav_info(with_meta), "VWAV " + with_meta +
                                          " v2 codec=Opus payload_len=" + std::to_string(payload().size()) +
                                          " meta_len=2 meta=" + *vwav_metadata_to_json(VwavMetadata{}));

  const std::string bare = (dir / "b.vwav").string();
  write_bytes(bare, build_vwav_image(payload(), "not json"));
  EXPECT_EQ(cmd_vwav_info(bare), "VWAV " + bare + " v1 codec=Opus payload_len=" + std::to_string(payload().size()) +
                                     " meta_len=8 meta=<none>");

  // Files that never end, and folders, are refused rather than read.
  EXPECT_EQ(cmd_vwav_info(std::string("/dev/zero")), "Error reading '/dev/zero': Invalid argument (os error 22)");
  EXPECT_EQ(cmd_vwav_info(dir.path().string()),
            "Error reading '" + dir.path().string() + "': Is a directory (os error 21)");

  // The file text goes through resolution; no match leaves it unchanged.
  VwavResolveFn resolve = [&](const std::string& t) -> std::optional<std::string> {
    if (t == "short-name") return bare;
    return std::nullopt;
  };
  // The reply names the resolved path, not the text that was asked for.
  EXPECT_EQ(cmd_vwav_info(std::string("short-name"), resolve).rfind("VWAV " + bare + " v1", 0), 0u);
  EXPECT_EQ(cmd_vwav_info(std::string("other"), resolve),
            "Error reading 'other': No such file or directory (os error 2)");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "abc";
  EXPECT_EQ(sha256_hex({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace velmora
