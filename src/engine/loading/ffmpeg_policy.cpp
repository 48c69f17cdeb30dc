/*
 * Holds the accept lists for containers and codecs, along with the process-wide library settings
 * and callbacks that go with them. Both lists name what is allowed, so anything unlisted is
 * refused.
 */
#include "engine/loading/ffmpeg_policy.hpp"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <mutex>

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/mem.h>
}

namespace velmora {

namespace {

// The containers the FFmpeg decoders accept, by demuxer name.
constexpr std::string_view kAllowedDemuxers[] = {
    "wav", "aiff", "caf", "flac", "mp3", "ogg", "mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm"};

}  // namespace

// The whole demuxer name must match: the joined "mov,mp4,..." entry is accepted, but "mp4" alone
// is not.
bool demuxer_allowed(std::string_view name) {
  return std::find(std::begin(kAllowedDemuxers), std::end(kAllowedDemuxers), name) != std::end(kAllowedDemuxers);
}

bool codec_allowed(AVCodecID id) {
  // PCM and ADPCM families.
  if (id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_AMR_NB) return true;
  switch (id) {
    case AV_CODEC_ID_FLAC:
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2:
    case AV_CODEC_ID_MP3:
    case AV_CODEC_ID_AAC:
    case AV_CODEC_ID_AAC_LATM:
    case AV_CODEC_ID_ALAC:
    case AV_CODEC_ID_VORBIS:
    case AV_CODEC_ID_OPUS: return true;
    default: return false;
  }
}

// Both settings are global to the library, so call this before other library work; repeated or
// concurrent calls do nothing more.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    av_log_set_level(AV_LOG_QUIET);
    av_max_alloc(kMaxLibraryAllocation);
  });
}

std::string av_text(int e) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {0};
  av_strerror(e, buf, sizeof buf);
  return buf;
}

int refuse_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace velmora
