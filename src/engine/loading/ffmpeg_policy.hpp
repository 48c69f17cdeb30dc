#pragma once
// What the FFmpeg-based decoders accept, shared by the whole-sound decoder
// and the streaming sources: the containers (by demuxer name) and codecs
// allowed, the read-ahead size of a custom I/O context, and small helpers
// around the library (silencing its log, error text, refusing nested opens).
#include <cstddef>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace velmora {

// Comma-separated demuxer names for the "format_whitelist" option.
inline constexpr const char* kDemuxerWhitelist = "wav,aiff,caf,flac,mp3,ogg,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm";

// Size of the read-ahead buffer of the reader's I/O context.
inline constexpr int kReadAhead = 64 * 1024;

// Whether a probed demuxer (by its name) is one of the allowed containers.
bool demuxer_allowed(std::string_view name);

// Whether a codec is allowed: PCM, ADPCM, FLAC, MPEG audio, AAC, ALAC,
// Vorbis and Opus.
bool codec_allowed(AVCodecID id);

// The largest single allocation the library may make. Its demuxers allocate
// what a header claims (a 94-byte WAV file whose chunk claims 2 GB made one
// allocate 2 GB), so the claim must not decide; no sound we decode needs a
// single library buffer near this size (our samples live in our own buffers).
inline constexpr std::size_t kMaxLibraryAllocation = 128u * 1024 * 1024;

// Sets the library up once per process: silences its own logging and caps
// its single allocations at kMaxLibraryAllocation.
void quiet_ffmpeg();

// The library's text for an AVERROR code.
std::string av_text(int e);

// An io_open callback that refuses every request, so that no container may
// open further files or addresses.
int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

}  // namespace velmora
