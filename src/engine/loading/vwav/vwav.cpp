/*
 * Reads, decodes, builds and describes VWAV images: a little-endian header, an optional JSON
 * metadata block padded to four bytes, then the payload. parse_vwav checks the layout for both
 * decode_vwav and cmd_vwav_info; only decode_vwav goes on to compare the payload hash and decode
 * the audio. The parsed payload is a view into the image, so the image's bytes must outlive it.
 */
#include "engine/loading/vwav/vwav.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/loading/decode.hpp"
#include "engine/loading/vwav/sha256.hpp"

namespace velmora {

namespace {

// Assembling values byte by byte makes the result independent of host byte order and of alignment:
// bytes 34 12 (hex) give 0x1234.
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

const char* vwav_codec_name(VwavCodec c) { return c == VwavCodec::Opus ? "Opus" : "unknown"; }

// The size test has to come before the fixed-offset reads, the last of which takes four bytes at
// offset 32. The version is recorded but not checked, while any codec other than 1 is refused.
Result<VwavFile> parse_vwav(std::span<const std::uint8_t> image) {
  if (image.size() < kVwavHeaderSize || std::memcmp(image.data(), "VWAV", 4) != 0) return err("not a VWAV file");
  const std::uint8_t* h = image.data();
  VwavFile f;
  f.version = le16(h + 4);
  f.reserved6 = le16(h + 6);
  const std::uint16_t codec = le16(h + 8);
  if (codec != 1) return err("unsupported VWAV codec " + std::to_string(codec));
  f.codec = VwavCodec::Opus;
  f.payload_offset = le32(h + 12);
  f.payload_len = le64(h + 16);
  f.meta_offset = le32(h + 24);
  f.meta_len = le32(h + 28);
  f.reserved32 = le32(h + 32);

  // Rounds the metadata end up to a multiple of four: offset 64 with length 5 ends at 69 and
  // rounds to 72, so the payload may start at 72 but not at 71. Widening to 64 bits first keeps
  // the sum of two 32-bit fields from wrapping.
  const std::uint64_t meta_end = (std::uint64_t(f.meta_offset) + f.meta_len + 3) & ~std::uint64_t{3};
  if (meta_end > f.payload_offset) return err("invalid VWAV layout (payload overlaps metadata)");
  std::uint64_t payload_end = 0;
  // payload_len is a full 64-bit field, so the sum could wrap to a small number and pass the
  // bounds test below.
  if (__builtin_add_overflow(std::uint64_t(f.payload_offset), f.payload_len, &payload_end)) {
    return err("VWAV payload length overflow");
  }
  if (payload_end > image.size()) return err("VWAV payload extends past buffer");
  f.payload = image.subspan(f.payload_offset, static_cast<std::size_t>(f.payload_len));

  // The metadata ends at or before the payload, which lies inside the image.
  if (f.meta_len > 0) {
    std::string_view text(reinterpret_cast<const char*>(image.data()) + f.meta_offset, f.meta_len);
    // Metadata that does not parse is no error: f.metadata stays empty and the payload remains
    // usable, while meta_len still shows that a block was present.
    if (auto m = parse_vwav_metadata(text)) f.metadata = std::move(*m);
  }
  return f;
}

Result<DecodedAudio> decode_vwav(std::span<const std::uint8_t> image, bool vwav_debug, const VwavLogFn& log) {
  auto parsed = parse_vwav(image);
  if (!parsed) return err(parsed.error());
  const VwavFile& f = *parsed;
  // The hash covers the payload alone. It is compared as text against lower-case digits, so a
  // stored hash in upper case counts as a mismatch.
  if (f.metadata && f.metadata->content_sha256) {
    const std::string got = sha256_hex(f.payload);
    if (got != *f.metadata->content_sha256) {
      return err("VWAV payload hash mismatch (expected " + *f.metadata->content_sha256 + ", got " + got + ")");
    }
  }
  if (vwav_debug && log) {
    const std::string meta = f.metadata ? vwav_metadata_to_compact_json(*f.metadata) : "none";
    log("VWAV parsed codec=" + std::string(vwav_codec_name(f.codec)) + " payload_len=" + std::to_string(f.payload_len) +
        " meta_len=" + std::to_string(f.meta_len) + " meta=" + meta);
  }
  auto audio = decode_opus_payload(f.payload);
  if (!audio) return err(audio.error());
  audio->metadata = f.metadata;
  return std::move(*audio);
}

std::vector<std::uint8_t> build_vwav_image(std::span<const std::uint8_t> payload,
                                           const std::optional<std::string>& meta_text, VwavWriteOptions opts) {
  const std::size_t meta_len = meta_text ? meta_text->size() : 0;
  const std::size_t meta_offset = meta_text ? kVwavHeaderSize : 0;
  // Uses the same rounding as parse_vwav: header and text totalling 69 bytes put the payload at
  // 72.
  const std::size_t payload_offset = meta_text ? ((kVwavHeaderSize + meta_len + 3) & ~std::size_t{3}) : kVwavHeaderSize;
  // The zero fill supplies the padding and the header fields not written below, such as the
  // reserved ones at offsets 6 and 32.
  std::vector<std::uint8_t> img(payload_offset + payload.size(), 0);
  std::memcpy(img.data(), "VWAV", 4);
  put16(img.data() + 4, opts.version);
  put16(img.data() + 8, opts.codec);
  put32(img.data() + 12, static_cast<std::uint32_t>(payload_offset));
  put64(img.data() + 16, payload.size());
  put32(img.data() + 24, static_cast<std::uint32_t>(meta_offset));
  put32(img.data() + 28, static_cast<std::uint32_t>(meta_len));
  if (meta_text) std::memcpy(img.data() + meta_offset, meta_text->data(), meta_len);
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(img.data() + payload_offset, payload.data(), payload.size());
  return img;
}

// The descriptor is a plain int, so every return after the open has to close it first.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd) return err(fd.error());
  std::vector<std::uint8_t> out;
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    // errno is saved before close, which may overwrite it.
    const int e = errno;
    ::close(*fd);
    return err(os_error_text(e));
  }
  // A device or pipe may never end (think /dev/zero): only regular files
  // are read whole.
  if (!S_ISREG(st.st_mode)) {
    ::close(*fd);
    return err(os_error_text(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  // The reported size is only a reservation hint; the loop reads until end of file, so a file that
  // changes size meanwhile is still read to its end.
  if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  std::uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t r = ::read(*fd, buf, sizeof buf);
    if (r < 0) {
      // A signal arrived before any data was read, so the read is simply repeated.
      if (errno == EINTR) continue;
      int e = errno;
      ::close(*fd);
      return err(os_error_text(e));
    }
    if (r == 0) break;
    out.insert(out.end(), buf, buf + r);
  }
  ::close(*fd);
  return out;
}

// Answers with text in every case, errors included. When the resolver finds nothing, the given
// text itself is used as the path.
std::string cmd_vwav_info(const std::optional<std::string>& file, const VwavResolveFn& resolve) {
  if (!file || file->empty()) return "Error: vwav_info requires a file";
  std::string path = *file;
  if (resolve) {
    if (auto p = resolve(*file)) path = *p;
  }
  auto bytes = read_whole_file(path);
  if (!bytes) return "Error reading '" + path + "': " + bytes.error();
  auto f = parse_vwav(*bytes);
  if (!f) return "Error parsing VWAV '" + path + "': " + f.error();
  std::string meta = "<none>";
  if (f->metadata) {
    if (auto j = vwav_metadata_to_json(*f->metadata)) meta = std::move(*j);
  }
  return "VWAV " + path + " v" + std::to_string(f->version) + " codec=" + vwav_codec_name(f->codec) +
         " payload_len=" + std::to_string(f->payload_len) + " meta_len=" + std::to_string(f->meta_len) +
         " meta=" + meta;
}

}  // namespace velmora
