#pragma once
// Whole-sound decoders: encoded bytes in memory, an open file, or an Ogg Opus
// stream, each decoded completely into one DecodedAudio. They block until the
// sound is decoded and keep nothing between calls.
//
// The general decoders accept only these containers: RIFF WAVE, AIFF, CAF,
// FLAC, MPEG audio, Ogg, MP4/M4A and Matroska/WebM; and these codecs: PCM,
// ADPCM, FLAC, MPEG audio, AAC, ALAC, Vorbis and Opus. No container may open
// another file or address, and only the chosen audio track reaches the
// decoder.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "base/text.hpp"  // os_error_text
#include "engine/loading/decoded_audio.hpp"

namespace velmora {

// Encoded bytes held in memory (bank sounds).
Result<DecodedAudio> decode_bank_payload(std::vector<std::uint8_t> bytes);
// Same, over a view that is read only during the call.
Result<DecodedAudio> decode_memory(std::span<const std::uint8_t> bytes);
// An open file descriptor, read from its start; the caller keeps ownership.
Result<DecodedAudio> decode_audio_file(int fd);
// Opens the path read-only and decodes it. A path holding a NUL byte is
// refused.
Result<DecodedAudio> decode_audio_path(const std::string& path);
// An Ogg Opus stream held in memory, through our Ogg reader and libopus.
Result<DecodedAudio> decode_opus_payload(std::span<const std::uint8_t> bytes);

// Opens a path read-only; refuses paths with a NUL byte (EINVAL).
Result<int> open_read_only(const std::string& path);

}  // namespace velmora
