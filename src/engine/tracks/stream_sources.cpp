#include "engine/tracks/stream_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include "engine/loading/decode.hpp"
#include "engine/loading/ffmpeg_policy.hpp"
#include "engine/loading/vwav/vwav.hpp"

namespace velmora {

namespace detail {

// The containers and codecs a stream may use are those of ffmpeg_policy.hpp;
// no container may open another file or address.

// The bytes being streamed: an open file, or a VWAV payload held in memory.
struct ByteInput {
  int fd = -1;
  std::vector<std::uint8_t> memory;
  bool in_memory = false;
  std::int64_t size = -1;
  std::int64_t pos = 0;

  ~ByteInput() {
    if (fd >= 0) ::close(fd);
  }
  long read_at(std::int64_t p, std::uint8_t* buf, std::size_t n) {
    if (in_memory) {
      if (p < 0 || static_cast<std::uint64_t>(p) >= memory.size()) return 0;
      const std::size_t k = std::min(n, memory.size() - static_cast<std::size_t>(p));
      std::memcpy(buf, memory.data() + p, k);
      return static_cast<long>(k);
    }
    for (;;) {
      const ssize_t r = ::pread(fd, buf, n, p);
      if (r >= 0) return static_cast<long>(r);
      if (errno != EINTR) return -errno;
    }
  }
  static int io_read(void* opaque, std::uint8_t* buf, int n) {
    auto* s = static_cast<ByteInput*>(opaque);
    const long r = s->read_at(s->pos, buf, static_cast<std::size_t>(n));
    if (r < 0) return AVERROR(static_cast<int>(-r));
    if (r == 0) return AVERROR_EOF;
    s->pos += r;
    return static_cast<int>(r);
  }
  static std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
    auto* s = static_cast<ByteInput*>(opaque);
    std::int64_t base = 0;
    switch (whence & ~AVSEEK_FORCE) {
      case AVSEEK_SIZE: return s->size >= 0 ? s->size : AVERROR(ENOSYS);
      case SEEK_SET: base = 0; break;
      case SEEK_CUR: base = s->pos; break;
      case SEEK_END:
        if (s->size < 0) return AVERROR(ENOSYS);
        base = s->size;
        break;
      default: return AVERROR(EINVAL);
    }
    if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0)
      return AVERROR(EINVAL);
    s->pos = base + offset;
    return s->pos;
  }
};

// Container, decoder and sample conversion of one stream. Opened on the
// caller's thread, then used only by the decoding thread.
class StreamDecoder {
 public:
  enum class Output { S16, Float };

  ~StreamDecoder() {
    av_frame_free(&frame_);
    av_frame_free(&converted_);
    av_packet_free(&pkt_);
    swr_free(&swr_);
    avcodec_free_context(&dec_);
    if (fmt_) avformat_close_input(&fmt_);
    if (io_) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
  }

  static Result<std::unique_ptr<StreamDecoder>> open(std::unique_ptr<ByteInput> input, Output out) {
    quiet_ffmpeg();
    auto d = std::unique_ptr<StreamDecoder>(new StreamDecoder);
    d->input_ = std::move(input);
    d->output_ = out;
    auto* buf = static_cast<std::uint8_t*>(av_malloc(kReadAhead));
    if (!buf) return err("out of memory");
    d->io_ = avio_alloc_context(buf, kReadAhead, 0, d->input_.get(), ByteInput::io_read, nullptr, ByteInput::io_seek);
    if (!d->io_) {
      av_free(buf);
      return err("out of memory");
    }
    const AVInputFormat* fmt = nullptr;
    if (av_probe_input_buffer2(d->io_, &fmt, "", nullptr, 0, 0) < 0 || !fmt || !demuxer_allowed(fmt->name))
      return err("unrecognised audio format");
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) return err("out of memory");
    raw->pb = d->io_;
    raw->flags |= AVFMT_FLAG_CUSTOM_IO;
    raw->io_open = refuse_open;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kDemuxerWhitelist, 0);
    int r = avformat_open_input(&raw, nullptr, fmt, &opts);
    av_dict_free(&opts);
    if (r < 0) return err(av_text(r));
    d->fmt_ = raw;
    avformat_find_stream_info(d->fmt_, nullptr);
    d->stream_ = av_find_best_stream(d->fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (d->stream_ < 0) return err("no default track");
    for (unsigned i = 0; i < d->fmt_->nb_streams; ++i)
      if (static_cast<int>(i) != d->stream_) d->fmt_->streams[i]->discard = AVDISCARD_ALL;
    AVStream* st = d->fmt_->streams[d->stream_];
    if (!codec_allowed(st->codecpar->codec_id))
      return err(std::string("unsupported codec ") + avcodec_get_name(st->codecpar->codec_id));
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec) return err(std::string("no decoder for ") + avcodec_get_name(st->codecpar->codec_id));
    d->dec_ = avcodec_alloc_context3(codec);
    if (!d->dec_) return err("out of memory");
    if ((r = avcodec_parameters_to_context(d->dec_, st->codecpar)) < 0) return err(av_text(r));
    d->dec_->pkt_timebase = st->time_base;
    d->dec_->thread_count = 1;
    if ((r = avcodec_open2(d->dec_, codec, nullptr)) < 0) return err(av_text(r));
    d->rate_ = st->codecpar->sample_rate > 0 ? static_cast<unsigned>(st->codecpar->sample_rate) : 48000;
    d->channels_ = st->codecpar->ch_layout.nb_channels > 0 ? static_cast<unsigned>(st->codecpar->ch_layout.nb_channels) : 2;
    d->pkt_ = av_packet_alloc();
    d->frame_ = av_frame_alloc();
    d->converted_ = av_frame_alloc();
    if (!d->pkt_ || !d->frame_ || !d->converted_) return err("out of memory");
    return d;
  }

  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }

  // The next decoded block as stereo frames (appended to `lr`); false once
  // the stream has ended or failed.
  bool next(std::vector<float>& lr) {
    for (;;) {
      if (draining_) {
        const int rr = avcodec_receive_frame(dec_, frame_);
        if (rr == 0) {
          convert(lr);
          av_frame_unref(frame_);
          return true;
        }
        if (rr == AVERROR_INVALIDDATA) continue;
        if (rr != AVERROR(EAGAIN)) return false;  // end of stream or an error
        draining_ = false;
        if (flushed_) return false;
      }
      const int r = av_read_frame(fmt_, pkt_);
      if (r < 0) {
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
      av_packet_unref(pkt_);
      if (s < 0 && s != AVERROR(EAGAIN) && s != AVERROR_INVALIDDATA) return false;
      draining_ = true;
    }
  }

 private:
  StreamDecoder() = default;

  void convert(std::vector<float>& lr) {
    const int ch = frame_->ch_layout.nb_channels;
    if (ch <= 0 || frame_->nb_samples <= 0) return;
    av_frame_unref(converted_);
    av_channel_layout_copy(&converted_->ch_layout, &frame_->ch_layout);
    converted_->sample_rate = static_cast<int>(rate_);
    converted_->format = output_ == Output::S16 ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_FLT;
    if (!swr_) swr_ = swr_alloc();
    if (!swr_) return;
    int r = swr_convert_frame(swr_, converted_, frame_);
    if (r == AVERROR_INPUT_CHANGED || r == AVERROR_OUTPUT_CHANGED) {
      swr_close(swr_);
      if (swr_config_frame(swr_, converted_, frame_) < 0) return;
      r = swr_convert_frame(swr_, converted_, frame_);
    } else if (r < 0 && !swr_is_initialized(swr_)) {
      if (swr_config_frame(swr_, converted_, frame_) < 0) return;
      r = swr_convert_frame(swr_, converted_, frame_);
    }
    if (r < 0) return;
    const int n = converted_->nb_samples;
    const std::size_t base = lr.size();
    lr.resize(base + static_cast<std::size_t>(n) * 2);
    float* d = lr.data() + base;
    if (output_ == Output::S16) {
      const auto* s = reinterpret_cast<const std::int16_t*>(converted_->data[0]);
      for (int i = 0; i < n; ++i) {
        const float l = static_cast<float>(s[i * ch]) / 32767.0f;
        d[2 * i] = l;
        d[2 * i + 1] = ch >= 2 ? static_cast<float>(s[i * ch + 1]) / 32767.0f : l;
      }
    } else {
      const auto* s = reinterpret_cast<const float*>(converted_->data[0]);
      for (int i = 0; i < n; ++i) {
        d[2 * i] = s[i * ch];
        d[2 * i + 1] = ch >= 2 ? s[i * ch + 1] : s[i * ch];
      }
    }
  }

  std::unique_ptr<ByteInput> input_;
  Output output_ = Output::Float;
  AVIOContext* io_ = nullptr;
  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* dec_ = nullptr;
  SwrContext* swr_ = nullptr;
  AVPacket* pkt_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVFrame* converted_ = nullptr;
  int stream_ = -1;
  unsigned rate_ = 48000;
  unsigned channels_ = 2;
  bool draining_ = false;
  bool flushed_ = false;
};

}  // namespace detail

StreamFeedSource::StreamFeedSource(std::unique_ptr<detail::StreamDecoder> decoder,
                                   std::unique_ptr<VoiceProcessor> voice)
    : decoder_(std::move(decoder)),
      voice_(voice ? std::move(voice) : voice_processor_new(standalone_voice_handles())),
      rate_(decoder_->rate()),
      file_channels_(decoder_->channels()),
      ring_(new float[kRingFrames * 2]) {
  thread_ = std::thread([this] { decode_loop(); });
}

StreamFeedSource::~StreamFeedSource() {
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

bool StreamFeedSource::push(const float* lr, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    if (stop_.load(std::memory_order_acquire)) return false;
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    const std::size_t space = kRingFrames - static_cast<std::size_t>(w - r);
    if (space == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    const std::size_t n = std::min(space, frames - done);
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t slot = static_cast<std::size_t>((w + k) % kRingFrames);
      ring_[2 * slot] = lr[2 * (done + k)];
      ring_[2 * slot + 1] = lr[2 * (done + k) + 1];
    }
    written_.store(w + n, std::memory_order_release);
    done += n;
  }
  return true;
}

void StreamFeedSource::decode_loop() {
  std::vector<float> block;
  while (!stop_.load(std::memory_order_acquire)) {
    block.clear();
    if (!decoder_->next(block)) break;
    if (!push(block.data(), block.size() / 2)) break;
  }
  done_.store(true, std::memory_order_release);
}

std::size_t StreamFeedSource::render(float* out, std::size_t frames) {
  const std::uint64_t r = read_.load(std::memory_order_relaxed);
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  const std::size_t n = std::min<std::size_t>(frames, static_cast<std::size_t>(w - r));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t slot = static_cast<std::size_t>((r + k) % kRingFrames);
    out[2 * k] = ring_[2 * slot];
    out[2 * k + 1] = ring_[2 * slot + 1];
  }
  read_.store(r + n, std::memory_order_release);
  if (n > 0) voice_process_block(*voice_, out, n, std::chrono::steady_clock::now());
  return n;
}

bool StreamFeedSource::finished() const {
  return done_.load(std::memory_order_acquire) &&
         read_.load(std::memory_order_acquire) == written_.load(std::memory_order_acquire);
}

namespace {

Result<std::unique_ptr<detail::ByteInput>> open_file_input(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd) return err(fd.error());
  auto in = std::make_unique<detail::ByteInput>();
  in->fd = *fd;
  struct stat st {};
  if (::fstat(in->fd, &st) == 0 && S_ISREG(st.st_mode)) in->size = st.st_size;
  return in;
}

bool ends_with_vwav(const std::string& path) {
  if (path.size() < 5) return false;
  std::string tail = path.substr(path.size() - 5);
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".vwav";
}

}  // namespace

Result<std::unique_ptr<FileStreamSource>> open_file_stream_source(const std::string& path,
                                                                  std::unique_ptr<VoiceProcessor> voice) {
  std::unique_ptr<detail::ByteInput> input;
  if (ends_with_vwav(path)) {
    auto image = read_whole_file(path);
    if (!image) return err(image.error());
    auto parsed = parse_vwav(*image);
    if (!parsed) return err(parsed.error());
    input = std::make_unique<detail::ByteInput>();
    input->in_memory = true;
    input->memory.assign(parsed->payload.begin(), parsed->payload.end());
    input->size = static_cast<std::int64_t>(input->memory.size());
  } else {
    auto in = open_file_input(path);
    if (!in) return err(in.error());
    input = std::move(in.value());
  }
  auto dec = detail::StreamDecoder::open(std::move(input), detail::StreamDecoder::Output::S16);
  if (!dec) return err(dec.error());
  return std::unique_ptr<FileStreamSource>(new FileStreamSource(std::move(dec.value()), std::move(voice)));
}

Result<std::unique_ptr<DecoderStreamSource>> open_decoder_stream_source(const std::string& path,
                                                                        std::unique_ptr<VoiceProcessor> voice) {
  auto in = open_file_input(path);
  if (!in) return err(in.error());
  auto dec = detail::StreamDecoder::open(std::move(in.value()), detail::StreamDecoder::Output::Float);
  if (!dec) return err(dec.error());
  return std::unique_ptr<DecoderStreamSource>(new DecoderStreamSource(std::move(dec.value()), std::move(voice)));
}

}  // namespace velmora
