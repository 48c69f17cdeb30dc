/*
 * Turns encoded audio into decoded frames and then interleaved floats. RandomAccessBytes serves
 * bytes from memory or a descriptor and owns the read position, which the avio callbacks advance.
 * FfmpegInput::open builds the chain in dependency order (I/O context, probe, container, track,
 * decoder), and next() then moves packets and frames through it. FrameToFloat is independent of
 * the reader; a frame taken from next() must be converted before the following call, which reuses
 * it.
 */
#include "engine/loading/ffmpeg_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <string_view>

#include "engine/loading/ffmpeg_policy.hpp"

namespace velmora {

// ---- RandomAccessBytes ----

std::unique_ptr<RandomAccessBytes> RandomAccessBytes::view(std::span<const std::uint8_t> bytes) {
  auto b = std::unique_ptr<RandomAccessBytes>(new RandomAccessBytes);
  b->memory_ = bytes;
  b->size_ = static_cast<std::int64_t>(bytes.size());
  return b;
}

std::unique_ptr<RandomAccessBytes> RandomAccessBytes::owning(std::vector<std::uint8_t> bytes) {
  auto b = std::unique_ptr<RandomAccessBytes>(new RandomAccessBytes);
  b->owned_ = std::move(bytes);
  // The span is taken from the member after the move, so it views storage that lives as long as
  // this object.
  b->memory_ = b->owned_;
  b->size_ = static_cast<std::int64_t>(b->owned_.size());
  return b;
}

std::unique_ptr<RandomAccessBytes> RandomAccessBytes::file(int fd, bool owned) {
  auto b = std::unique_ptr<RandomAccessBytes>(new RandomAccessBytes);
  b->fd_ = fd;
  b->owns_fd_ = owned;
  struct stat st {};
  // Only a regular file gets a length. A pipe or a failed fstat leaves size_ at -1, and seek()
  // then refuses size queries and seeks from the end.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) b->size_ = st.st_size;
  return b;
}

RandomAccessBytes::~RandomAccessBytes() {
  if (owns_fd_ && fd_ >= 0) ::close(fd_);
}

long RandomAccessBytes::read_at(std::int64_t p, std::uint8_t* buf, std::size_t n) const {
  if (fd_ < 0) {
    // Rejecting positions at or past the end first keeps the subtraction below from wrapping. With
    // 10 bytes, p = 8 and n = 4, k becomes 2.
    if (p < 0 || static_cast<std::uint64_t>(p) >= memory_.size()) return 0;
    const std::size_t k = std::min(n, memory_.size() - static_cast<std::size_t>(p));
    std::memcpy(buf, memory_.data() + p, k);
    return static_cast<long>(k);
  }
  for (;;) {
    // pread leaves the descriptor's own offset alone, so pos_ is the only read position. A call
    // interrupted by a signal is retried rather than reported.
    const ssize_t r = ::pread(fd_, buf, n, p);
    if (r >= 0) return static_cast<long>(r);
    if (errno == EINTR) continue;
    return -errno;
  }
}

int RandomAccessBytes::read(std::uint8_t* buf, int n) {
  const long r = read_at(pos_, buf, static_cast<std::size_t>(n));
  if (r < 0) {
    last_errno_ = static_cast<int>(-r);
    return AVERROR(last_errno_);
  }
  // avio expects an end code rather than a count of 0, so read_at's 0 is translated here.
  if (r == 0) return AVERROR_EOF;
  pos_ += r;
  return static_cast<int>(r);
}

std::int64_t RandomAccessBytes::seek(std::int64_t offset, int whence) {
  std::int64_t base = 0;
  // AVSEEK_FORCE is a flag that may be combined with any mode, so it is masked off before the
  // comparison. A size query answers without moving pos_.
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return size_ >= 0 && !hide_size ? size_ : AVERROR(ENOSYS);
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = pos_; break;
    case SEEK_END:
      if (size_ < 0 || hide_size) return AVERROR(ENOSYS);
      base = size_;
      break;
    default: return AVERROR(EINVAL);
  }
  // base is never negative, so only a positive offset can overflow, and that is tested before
  // adding. From base 100, offset -101 gives -1 and is refused. A target past the end is accepted;
  // in memory the next read there reports the end.
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
    return AVERROR(EINVAL);
  }
  pos_ = base + offset;
  return pos_;
}

// ---- FfmpegInput ----

namespace {

// opaque is the FfmpegBytes pointer that open() gave to avio_alloc_context; both callbacks must
// cast back to exactly that type.
int bytes_read(void* opaque, std::uint8_t* buf, int n) { return static_cast<FfmpegBytes*>(opaque)->read(buf, n); }

std::int64_t bytes_seek(void* opaque, std::int64_t offset, int whence) {
  return static_cast<FfmpegBytes*>(opaque)->seek(offset, whence);
}

// Whether the container's header already tells an audio track's codec,
// rate and channels.
bool audio_format_known(const AVFormatContext& fmt) {
  for (unsigned i = 0; i < fmt.nb_streams; ++i) {
    const AVCodecParameters* cp = fmt.streams[i]->codecpar;
    if (cp->codec_type == AVMEDIA_TYPE_AUDIO && cp->codec_id != AV_CODEC_ID_NONE && cp->sample_rate > 0 &&
        cp->ch_layout.nb_channels > 0)
      return true;
  }
  return false;
}

}  // namespace

// Each failure fills error and returns null; destroying the half-built reader releases whatever
// was set up by then, so members are assigned as soon as they own something.
std::unique_ptr<FfmpegInput> FfmpegInput::open(FfmpegBytes& bytes, const FfmpegOpenOptions& options,
                                               FfmpegOpenError& error) {
  using Kind = FfmpegOpenError::Kind;
  auto fail = [&error](Kind k, int code = 0, std::string codec = {}) {
    error = FfmpegOpenError{k, code, std::move(codec)};
    return nullptr;
  };
  quiet_ffmpeg();
  auto in = std::unique_ptr<FfmpegInput>(new FfmpegInput);
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kReadAhead));
  if (!buf) return fail(Kind::NoMemoryForInput);
  in->io_ =
      avio_alloc_context(buf, kReadAhead, 0, &bytes, bytes_read, nullptr, bytes.seekable() ? bytes_seek : nullptr);
  if (!in->io_) {
    // The buffer belongs to the I/O context only once that exists, so it is freed by hand here and
    // by the destructor otherwise.
    av_free(buf);
    return fail(Kind::NoMemoryForInput);
  }
  if (!bytes.seekable()) in->io_->seekable = 0;

  const AVInputFormat* probed = nullptr;
  // Probing hands the bytes it consumed back to the I/O context, so the demuxer starts at the
  // beginning even when the input cannot seek.
  int r = av_probe_input_buffer2(in->io_, &probed, "", nullptr, 0, 0);
  if (r < 0 || !probed) return fail(Kind::NoReader, r < 0 ? r : AVERROR_INVALIDDATA);
  if (!demuxer_allowed(probed->name)) return fail(Kind::NoReader, 0);
  // This has to happen before the container is opened, because the demuxer may ask for the length
  // while reading the header.
  if (options.ogg_without_size && std::string_view(probed->name) == "ogg") bytes.hide_size = true;

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return fail(Kind::NoMemoryForInput);
  raw->pb = in->io_;
  // With custom I/O the library does not close pb; io_ stays ours and is released in the
  // destructor.
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_open;
  if (options.live) {
    raw->probesize = kReadAhead;
    // AV_TIME_BASE counts microseconds, so this limits the analysis to 200000 of them, or 0.2
    // seconds.
    raw->max_analyze_duration = AV_TIME_BASE / 5;
  }
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", kDemuxerWhitelist, 0);
  r = avformat_open_input(&raw, nullptr, probed, &opts);
  // The open leaves unconsumed options in the dictionary, so it is freed on success and failure
  // alike.
  av_dict_free(&opts);
  if (r < 0) return fail(Kind::OpenFailed, r);  // raw is freed on failure
  // Stored only after success; storing it earlier would let the destructor close a context the
  // failed open had already freed.
  in->fmt_ = raw;
  if (!options.live || !audio_format_known(*in->fmt_)) avformat_find_stream_info(in->fmt_, nullptr);

  in->stream_ = av_find_best_stream(in->fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (in->stream_ < 0) return fail(Kind::NoAudio);
  for (unsigned i = 0; i < in->fmt_->nb_streams; ++i) {
    // Lets the demuxer drop other tracks' packets early; next() still checks the index of those
    // that get through.
    if (static_cast<int>(i) != in->stream_) in->fmt_->streams[i]->discard = AVDISCARD_ALL;
  }
  const AVStream* st = in->fmt_->streams[in->stream_];
  const AVCodecParameters* par = st->codecpar;
  // Tested before the decoder lookup, so a disallowed codec is reported as refused even when the
  // library could decode it.
  if (!codec_allowed(par->codec_id)) return fail(Kind::CodecRefused, 0, avcodec_get_name(par->codec_id));
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return fail(Kind::NoDecoder, 0, avcodec_get_name(par->codec_id));
  in->dec_ = avcodec_alloc_context3(codec);
  if (!in->dec_) return fail(Kind::NoMemoryForDecoder);
  if ((r = avcodec_parameters_to_context(in->dec_, par)) < 0) return fail(Kind::DecoderFailed, r);
  // Packets carry timestamps in the stream's time base, which the decoder can interpret only if
  // told before it is opened.
  in->dec_->pkt_timebase = st->time_base;
  in->dec_->thread_count = 1;
  if ((r = avcodec_open2(in->dec_, codec, nullptr)) < 0) return fail(Kind::DecoderFailed, r);
  in->pkt_ = av_packet_alloc();
  in->frame_ = av_frame_alloc();
  if (!in->pkt_ || !in->frame_) return fail(Kind::NoMemoryForDecoder);
  return in;
}

FfmpegInput::~FfmpegInput() {
  av_frame_free(&frame_);
  av_packet_free(&pkt_);
  avcodec_free_context(&dec_);
  if (fmt_) avformat_close_input(&fmt_);
  if (io_) {
    // The library may have replaced the buffer open() allocated, so the current one is freed
    // through the context, and before it, since avio_context_free leaves the buffer alone.
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
}

// Alternates between two states: while draining_ is set, frames are taken from the decoder until
// it asks for input; otherwise one packet of the chosen track is read and sent. One packet may
// thus yield several frames over several calls, or none.
FfmpegInput::Step FfmpegInput::next() {
  av_frame_unref(frame_);
  for (;;) {
    if (draining_) {
      const int rr = avcodec_receive_frame(dec_, frame_);
      if (rr == 0) return Step::Frame;
      if (rr == AVERROR_INVALIDDATA) continue;
      if (rr == AVERROR_EOF) return Step::End;
      if (rr != AVERROR(EAGAIN)) {
        error_ = rr;
        return Step::Error;
      }
      draining_ = false;
      if (flushed_) return Step::End;
    }
    const int r = av_read_frame(fmt_, pkt_);
    if (r < 0) {
      if (r != AVERROR_EOF) read_error_ = r;
      // A null packet tells the decoder that no more input follows, so it releases the frames it
      // still holds before End is returned.
      avcodec_send_packet(dec_, nullptr);
      flushed_ = true;
      draining_ = true;
      continue;
    }
    if (pkt_->stream_index != stream_) {
      av_packet_unref(pkt_);
      continue;
    }
    const int s = avcodec_send_packet(dec_, pkt_);
    // The decoder keeps its own reference to the data, so the packet can be released whatever the
    // send returned.
    av_packet_unref(pkt_);
    if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) {
      error_ = s;
      return Step::Error;
    }
    draining_ = true;
  }
}

// ---- FrameToFloat ----

FrameToFloat::~FrameToFloat() {
  swr_free(&swr_);
  av_channel_layout_uninit(&swr_layout_);
}

Result<Unit> FrameToFloat::append(const AVFrame& f, std::vector<float>& out) {
  const int ch = f.ch_layout.nb_channels;
  const int n = f.nb_samples;
  if (n <= 0 || ch <= 0) return Unit{};
  const std::size_t base = out.size();
  // nb_samples counts per channel: 1024 samples in stereo make 2048 floats.
  const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(ch);
  const auto fmt = static_cast<AVSampleFormat>(f.format);
  if (fmt == AV_SAMPLE_FMT_FLT) {
    const auto* src = reinterpret_cast<const float*>(f.extended_data[0]);
    out.insert(out.end(), src, src + total);
    return Unit{};
  }
  out.resize(base + total);
  // Taken after the resize, which may move the storage and would leave an earlier pointer
  // dangling.
  float* dst = out.data() + base;
  // Each channel has its own plane, so sample i of channel c lands at dst[i * ch + c]; in stereo,
  // sample 3 of channel 1 goes to index 7. extended_data also covers channels beyond the fixed
  // data array.
  auto planar = [&](auto conv, auto tag) {
    using T = decltype(tag);
    for (int c = 0; c < ch; ++c) {
      const T* src = reinterpret_cast<const T*>(f.extended_data[c]);
      float* d = dst + c;
      for (int i = 0; i < n; ++i, d += ch) *d = conv(src[i]);
    }
  };
  auto packed = [&](auto conv, auto tag) {
    using T = decltype(tag);
    const T* src = reinterpret_cast<const T*>(f.extended_data[0]);
    for (std::size_t i = 0; i < total; ++i) dst[i] = conv(src[i]);
  };
  // Dividing by the magnitude of the negative limit maps -32768 to exactly -1.0, while 32767 stays
  // just below 1.0.
  auto s16 = [](std::int16_t v) { return v * (1.0f / (1 << 15)); };
  auto s32 = [](std::int32_t v) { return v * (1.0f / (1U << 31)); };
  // Unsigned samples have their silence at 128: 0 becomes -1.0, 128 becomes 0.0 and 255 about
  // 0.992.
  auto u8 = [](std::uint8_t v) { return (static_cast<int>(v) - 0x80) * (1.0f / (1 << 7)); };
  auto flt = [](float v) { return v; };
  auto dbl = [](double v) { return static_cast<float>(v); };
  switch (fmt) {
    case AV_SAMPLE_FMT_FLTP: planar(flt, float{}); return Unit{};
    case AV_SAMPLE_FMT_S16: packed(s16, std::int16_t{}); return Unit{};
    case AV_SAMPLE_FMT_S16P: planar(s16, std::int16_t{}); return Unit{};
    case AV_SAMPLE_FMT_S32: packed(s32, std::int32_t{}); return Unit{};
    case AV_SAMPLE_FMT_S32P: planar(s32, std::int32_t{}); return Unit{};
    case AV_SAMPLE_FMT_U8: packed(u8, std::uint8_t{}); return Unit{};
    case AV_SAMPLE_FMT_U8P: planar(u8, std::uint8_t{}); return Unit{};
    case AV_SAMPLE_FMT_DBL: packed(dbl, double{}); return Unit{};
    case AV_SAMPLE_FMT_DBLP: planar(dbl, double{}); return Unit{};
    default: break;
  }
  // Anything else goes through the resampler's standard conversion.
  if (!swr_ || swr_fmt_ != fmt || swr_rate_ != f.sample_rate ||
      av_channel_layout_compare(&swr_layout_, &f.ch_layout) != 0) {
    // Built in a local and adopted only once initialised, so a failure leaves the cached resampler
    // and its key intact. Layout and rate are equal on both sides; only the sample format changes.
    SwrContext* s = nullptr;
    AVChannelLayout layout;
    std::memset(&layout, 0, sizeof layout);
    av_channel_layout_copy(&layout, &f.ch_layout);
    const int ok =
        swr_alloc_set_opts2(&s, &layout, AV_SAMPLE_FMT_FLT, f.sample_rate, &layout, fmt, f.sample_rate, 0, nullptr);
    av_channel_layout_uninit(&layout);
    if (ok < 0 || swr_init(s) < 0) {
      swr_free(&s);
      out.resize(base);
      return err("unsupported feature: sample format conversion");
    }
    swr_free(&swr_);
    swr_ = s;
    swr_fmt_ = fmt;
    swr_rate_ = f.sample_rate;
    av_channel_layout_uninit(&swr_layout_);
    std::memset(&swr_layout_, 0, sizeof swr_layout_);
    av_channel_layout_copy(&swr_layout_, &f.ch_layout);
  }
  std::uint8_t* outp[1] = {reinterpret_cast<std::uint8_t*>(dst)};
  const int got = swr_convert(swr_, outp, n, const_cast<const std::uint8_t**>(f.extended_data), n);
  if (got < 0) {
    out.resize(base);
    return err("decode error: " + av_text(got));
  }
  // Trims the space reserved for n samples to what the resampler delivered, so no zero padding
  // remains at the end.
  out.resize(base + static_cast<std::size_t>(got) * static_cast<std::size_t>(ch));
  return Unit{};
}

}  // namespace velmora
