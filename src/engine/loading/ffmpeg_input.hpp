#pragma once
// The one FFmpeg input reader: every caller that reads encoded audio through
// the library (the whole-sound decoder, the streaming file sources, the
// yt-dlp pipe) opens, probes, decodes and converts through it, so the rules
// of ffmpeg_policy.hpp are applied in one place: only the allowed containers
// and codecs, no container opening another file or address, only the chosen
// audio track reaching the decoder, one decoding thread.
//
// The reader pulls its bytes from an FfmpegBytes the caller owns; errors of
// the open are reported as kinds, so each caller keeps its own reply texts.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "base/result.hpp"

namespace velmora {

// Where the reader's bytes come from. A seekable input also answers seek()
// the way avio's seek callback does.
class FfmpegBytes {
 public:
  virtual ~FfmpegBytes() = default;
  // Bytes read (> 0), or an AVERROR code (AVERROR_EOF at the end).
  virtual int read(std::uint8_t* buf, int n) = 0;
  virtual bool seekable() const { return false; }
  virtual std::int64_t seek(std::int64_t, int) { return -1; }
  // The Ogg demuxer looks for the last page to learn the duration and gives
  // up on a cut-off file; told to, a seekable input keeps its length to
  // itself so the reader reads what is there.
  bool hide_size = false;
};

// Seekable bytes read by position: a view of memory, memory of its own, or a
// file descriptor (regular files tell their length).
class RandomAccessBytes final : public FfmpegBytes {
 public:
  static std::unique_ptr<RandomAccessBytes> view(std::span<const std::uint8_t> bytes);
  static std::unique_ptr<RandomAccessBytes> owning(std::vector<std::uint8_t> bytes);
  // The descriptor is closed with the input only when owned.
  static std::unique_ptr<RandomAccessBytes> file(int fd, bool owned);
  ~RandomAccessBytes() override;

  int read(std::uint8_t* buf, int n) override;
  bool seekable() const override { return true; }
  std::int64_t seek(std::int64_t offset, int whence) override;
  // Bytes at a position without moving the read position: count, 0 at the
  // end, -errno on failure.
  long read_at(std::int64_t pos, std::uint8_t* buf, std::size_t n) const;
  std::int64_t size() const { return size_; }
  // The errno of the last failed read (0 when none failed).
  int last_errno() const { return last_errno_; }

 private:
  RandomAccessBytes() = default;
  std::vector<std::uint8_t> owned_;
  std::span<const std::uint8_t> memory_;
  int fd_ = -1;
  bool owns_fd_ = false;
  std::int64_t size_ = -1;
  std::int64_t pos_ = 0;
  mutable int last_errno_ = 0;
};

struct FfmpegOpenError {
  enum class Kind {
    NoMemoryForInput,    // the I/O or container context
    NoReader,            // probing found no allowed container (code: the probe's, 0 when refused)
    OpenFailed,          // the container would not open (code)
    NoAudio,             // no audio track
    CodecRefused,        // the track's codec is not allowed (codec)
    NoDecoder,           // the library has no decoder for it (codec)
    NoMemoryForDecoder,  // the decoder, packet or frame
    DecoderFailed,       // the decoder would not open (code)
  } kind;
  int code = 0;
  std::string codec;  // the codec's name, for CodecRefused and NoDecoder
};

struct FfmpegOpenOptions {
  // A live pipe: probe from what the first packets give rather than waiting
  // for megabytes or seconds of input, and read the stream info only when
  // the header leaves the audio format open.
  bool live = false;
  // Sets hide_size on the input once the container is known to be Ogg.
  bool ogg_without_size = false;
};

class FfmpegInput {
 public:
  enum class Step { Frame, End, Error };

  // The bytes must outlive the reader.
  static std::unique_ptr<FfmpegInput> open(FfmpegBytes& bytes, const FfmpegOpenOptions& options,
                                           FfmpegOpenError& error);
  ~FfmpegInput();
  FfmpegInput(const FfmpegInput&) = delete;
  FfmpegInput& operator=(const FfmpegInput&) = delete;

  const AVFormatContext& container() const { return *fmt_; }
  const AVStream& stream() const { return *fmt_->streams[stream_]; }
  const char* demuxer() const { return fmt_->iformat->name; }

  // Decodes on to the next frame of the chosen track (frame() until the
  // next call). A packet the decoder finds invalid is skipped. A failed read
  // ends the input like its end does (the decoder's last frames still come
  // out); read_error() tells it apart afterwards. Error: the decoder failed
  // (error_code()).
  Step next();
  const AVFrame& frame() const { return *frame_; }
  int error_code() const { return error_; }
  // The code of the read that ended the input; 0 at a clean end.
  int read_error() const { return read_error_; }

 private:
  FfmpegInput() = default;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  int error_ = 0;
  int read_error_ = 0;
  bool draining_ = false;
  bool flushed_ = false;
};

// Appends decoded frames to interleaved float samples, every channel kept:
// the common sample formats are converted directly, anything else through
// the resampler's standard conversion.
class FrameToFloat {
 public:
  FrameToFloat() = default;
  FrameToFloat(const FrameToFloat&) = delete;
  FrameToFloat& operator=(const FrameToFloat&) = delete;
  ~FrameToFloat();
  // The error text says what failed ("unsupported feature: sample format
  // conversion", "decode error: ..."); out is left as it was.
  Result<Unit> append(const AVFrame& f, std::vector<float>& out);

 private:
  SwrContext* swr_ = nullptr;
  AVSampleFormat swr_fmt_ = AV_SAMPLE_FMT_NONE;
  int swr_rate_ = 0;
  AVChannelLayout swr_layout_{};
};

}  // namespace velmora
