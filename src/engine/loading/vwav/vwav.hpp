#pragma once
// The VWAV container: a 40-byte little-endian header, a JSON metadata block
// and an Ogg Opus payload in one file image.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/loading/vwav/metadata.hpp"

namespace velmora {

inline constexpr std::size_t kVwavHeaderSize = 40;

enum class VwavCodec : std::uint16_t { Opus = 1 };
const char* vwav_codec_name(VwavCodec c);

struct VwavFile {
  std::uint16_t version = 0;
  std::uint16_t reserved6 = 0;
  VwavCodec codec = VwavCodec::Opus;
  std::uint32_t payload_offset = 0;
  std::uint64_t payload_len = 0;
  std::uint32_t meta_offset = 0;
  std::uint32_t meta_len = 0;
  std::uint32_t reserved32 = 0;
  // The payload bytes inside the image; valid while the image lives.
  std::span<const std::uint8_t> payload;
  std::optional<VwavMetadata> metadata;
};

// Checks the header and layout; unreadable metadata leaves it absent.
Result<VwavFile> parse_vwav(std::span<const std::uint8_t> image);

// A line writer for debug output (the engine's debug log).
using VwavLogFn = std::function<void(std::string_view)>;

// Parses, verifies content_sha256 when the metadata holds one, and decodes
// the payload. With vwav_debug on, one summary line goes to log.
Result<DecodedAudio> decode_vwav(std::span<const std::uint8_t> image, bool vwav_debug, const VwavLogFn& log);

// Builds a file image: header, metadata text at offset 40, payload at the
// next 4-byte boundary. With meta absent no metadata block is written.
struct VwavWriteOptions {
  std::uint16_t version = 1;
  std::uint16_t codec = 1;
};
std::vector<std::uint8_t> build_vwav_image(std::span<const std::uint8_t> payload,
                                           const std::optional<std::string>& meta_text, VwavWriteOptions opts = {});

// The reply of the vwav_info action. resolve maps the file text to a path
// (no match gives nullopt, and the text is used unchanged).
using VwavResolveFn = std::function<std::optional<std::string>(const std::string&)>;
std::string cmd_vwav_info(const std::optional<std::string>& file, const VwavResolveFn& resolve = {});

// Reads a whole regular file; the error is the system's text. Devices and
// pipes are refused (EINVAL), directories with EISDIR.
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

}  // namespace velmora
