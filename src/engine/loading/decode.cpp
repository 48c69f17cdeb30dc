#include "engine/loading/decode.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <opus/opus.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "engine/loading/ffmpeg_policy.hpp"
#include "engine/loading/ogg_reader.hpp"

namespace velmora {

Result<int> open_read_only(const std::string& path) {
  if (path.find('\0') != std::string::npos) return err(os_error_text(EINVAL));
  // Non-blocking, so that a named pipe with no writer cannot hold the
  // caller forever (regular files are unaffected).
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return err(os_error_text(errno));
  return fd;
}

namespace {

constexpr const char* kNoReader = "unsupported feature: core (probe): no suitable format reader found";

// A byte source offered to the container layer: seekable, read by position.
struct Source {
  virtual ~Source() = default;
  // Bytes read, 0 at the end, -errno on failure.
  virtual long read_at(std::int64_t pos, std::uint8_t* buf, std::size_t n) = 0;
  virtual std::int64_t size() const = 0;
  std::int64_t pos = 0;
  int last_errno = 0;
  // The Ogg reader looks for the last page to learn the duration and gives
  // up on a cut-off file; without the length it reads what is there.
  bool hide_size = false;
};

struct MemorySource final : Source {
  explicit MemorySource(std::span<const std::uint8_t> b) : bytes(b) {}
  long read_at(std::int64_t p, std::uint8_t* buf, std::size_t n) override {
    if (p < 0 || static_cast<std::uint64_t>(p) >= bytes.size()) return 0;
    std::size_t k = std::min(n, bytes.size() - static_cast<std::size_t>(p));
    std::memcpy(buf, bytes.data() + p, k);
    return static_cast<long>(k);
  }
  std::int64_t size() const override { return static_cast<std::int64_t>(bytes.size()); }
  std::span<const std::uint8_t> bytes;
};

struct FileSource final : Source {
  explicit FileSource(int f) : fd(f) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) file_size = st.st_size;
  }
  long read_at(std::int64_t p, std::uint8_t* buf, std::size_t n) override {
    for (;;) {
      ssize_t r = ::pread(fd, buf, n, p);
      if (r >= 0) return static_cast<long>(r);
      if (errno == EINTR) continue;
      return -errno;
    }
  }
  std::int64_t size() const override { return file_size; }
  int fd;
  std::int64_t file_size = -1;
};

int io_read(void* opaque, std::uint8_t* buf, int n) {
  auto* s = static_cast<Source*>(opaque);
  long r = s->read_at(s->pos, buf, static_cast<std::size_t>(n));
  if (r < 0) {
    s->last_errno = static_cast<int>(-r);
    return AVERROR(s->last_errno);
  }
  if (r == 0) return AVERROR_EOF;
  s->pos += r;
  return static_cast<int>(r);
}

std::int64_t io_seek(void* opaque, std::int64_t offset, int whence) {
  auto* s = static_cast<Source*>(opaque);
  std::int64_t base = 0;
  switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return s->size() >= 0 && !s->hide_size ? s->size() : AVERROR(ENOSYS);
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = s->pos; break;
    case SEEK_END:
      if (s->size() < 0 || s->hide_size) return AVERROR(ENOSYS);
      base = s->size();
      break;
    default: return AVERROR(EINVAL);
  }
  if ((offset > 0 && base > std::numeric_limits<std::int64_t>::max() - offset) || base + offset < 0) {
    return AVERROR(EINVAL);
  }
  s->pos = base + offset;
  return s->pos;
}

std::string map_layer_error(int e, const Source& src) {
  if (e == AVERROR(ENOMEM)) return "limit reached: " + av_text(e);
  if (e == AVERROR_PATCHWELCOME || e == AVERROR(ENOSYS) || e == AVERROR_DECODER_NOT_FOUND ||
      e == AVERROR_DEMUXER_NOT_FOUND) {
    return "unsupported feature: " + av_text(e);
  }
  if (src.last_errno != 0 && e == AVERROR(src.last_errno)) return os_error_text(src.last_errno);
  return "malformed stream: " + av_text(e);
}

struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct IoCloser {
  void operator()(AVIOContext* c) const {
    av_freep(&c->buffer);
    avio_context_free(&c);
  }
};
struct CodecCloser {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketCloser {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameCloser {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwrCloser {
  void operator()(SwrContext* s) const { swr_free(&s); }
};

// Appends one decoded frame to the interleaved float output.
class FrameConverter {
 public:
  Result<Unit> append(const AVFrame* f, std::vector<float>& out) {
    const int ch = f->ch_layout.nb_channels;
    const int n = f->nb_samples;
    if (n <= 0) return Unit{};
    const std::size_t base = out.size();
    const std::size_t total = static_cast<std::size_t>(n) * static_cast<std::size_t>(ch);
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    if (fmt == AV_SAMPLE_FMT_FLT) {
      const auto* src = reinterpret_cast<const float*>(f->extended_data[0]);
      out.insert(out.end(), src, src + total);
      return Unit{};
    }
    out.resize(base + total);
    float* dst = out.data() + base;
    auto planar = [&](auto conv, auto tag) {
      using T = decltype(tag);
      for (int c = 0; c < ch; ++c) {
        const T* src = reinterpret_cast<const T*>(f->extended_data[c]);
        float* d = dst + c;
        for (int i = 0; i < n; ++i, d += ch) *d = conv(src[i]);
      }
    };
    auto packed = [&](auto conv, auto tag) {
      using T = decltype(tag);
      const T* src = reinterpret_cast<const T*>(f->extended_data[0]);
      for (std::size_t i = 0; i < total; ++i) dst[i] = conv(src[i]);
    };
    auto s16 = [](std::int16_t v) { return v * (1.0f / (1 << 15)); };
    auto s32 = [](std::int32_t v) { return v * (1.0f / (1U << 31)); };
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
    if (!swr_ || swr_fmt_ != fmt || swr_rate_ != f->sample_rate ||
        av_channel_layout_compare(&swr_layout_, &f->ch_layout) != 0) {
      SwrContext* s = nullptr;
      AVChannelLayout layout;
      std::memset(&layout, 0, sizeof layout);
      av_channel_layout_copy(&layout, &f->ch_layout);
      const int ok = swr_alloc_set_opts2(&s, &layout, AV_SAMPLE_FMT_FLT, f->sample_rate, &layout, fmt,
                                         f->sample_rate, 0, nullptr);
      av_channel_layout_uninit(&layout);
      if (ok < 0 || swr_init(s) < 0) {
        swr_free(&s);
        out.resize(base);
        return err("unsupported feature: sample format conversion");
      }
      swr_.reset(s);
      swr_fmt_ = fmt;
      swr_rate_ = f->sample_rate;
      av_channel_layout_uninit(&swr_layout_);
      std::memset(&swr_layout_, 0, sizeof swr_layout_);
      av_channel_layout_copy(&swr_layout_, &f->ch_layout);
    }
    std::uint8_t* outp[1] = {reinterpret_cast<std::uint8_t*>(dst)};
    int got = swr_convert(swr_.get(), outp, n, const_cast<const std::uint8_t**>(f->extended_data), n);
    if (got < 0) {
      out.resize(base);
      return err("decode error: " + av_text(got));
    }
    out.resize(base + static_cast<std::size_t>(got) * static_cast<std::size_t>(ch));
    return Unit{};
  }
  ~FrameConverter() { av_channel_layout_uninit(&swr_layout_); }

 private:
  std::unique_ptr<SwrContext, SwrCloser> swr_;
  AVSampleFormat swr_fmt_ = AV_SAMPLE_FMT_NONE;
  int swr_rate_ = 0;
  AVChannelLayout swr_layout_{};
};

std::optional<std::uint64_t> last_page_granule(std::span<const std::uint8_t> b, std::optional<std::uint32_t> serial);

// Reserves room for n samples; a large buffer is offered huge pages, which
// saves most of the page faults of filling it.
void reserve_samples(std::vector<float>& v, std::size_t n) {
  v.reserve(n);
  constexpr std::uintptr_t kHuge = 2u << 20;
  const std::size_t bytes = v.capacity() * sizeof(float);
  if (bytes < 4 * kHuge) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(v.data()) + kHuge - 1) & ~(kHuge - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(v.data()) + bytes) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Room for the length the container announces, so a long sound is not
// copied again and again while it grows. A header can claim anything: the
// room is capped by a generous ratio of the input size.
void reserve_for_duration(const AVFormatContext& ctx, const AVStream& st, const Source& src, std::vector<float>& out) {
  const int rate = st.codecpar->sample_rate;
  const int ch = st.codecpar->ch_layout.nb_channels;
  if (rate <= 0 || ch <= 0 || src.size() <= 0) return;
  double seconds = 0;
  if (st.duration > 0 && st.time_base.den > 0) {
    seconds = static_cast<double>(st.duration) * st.time_base.num / st.time_base.den;
  } else if (ctx.duration > 0) {
    seconds = static_cast<double>(ctx.duration) / AV_TIME_BASE;
  }
  if (!(seconds > 0) && src.hide_size) {
    // An Ogg stream read without its length: the granule position of its
    // last page, read from the tail of the source, tells the length.
    const std::int64_t size = src.size();
    const std::int64_t tail = std::min<std::int64_t>(size, 65536);
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(tail));
    if (const_cast<Source&>(src).read_at(size - tail, buf.data(), buf.size()) == tail) {
      if (auto g = last_page_granule(buf, std::nullopt); g && st.time_base.den > 0) {
        seconds = static_cast<double>(*g) * st.time_base.num / st.time_base.den;
      }
    }
  }
  if (!(seconds > 0) && st.codecpar->bit_rate > 0) {
    // No duration (an Ogg stream read without its length): the nominal
    // bitrate gives a fair guess.
    seconds = static_cast<double>(src.size()) * 8.0 / static_cast<double>(st.codecpar->bit_rate) * 1.05;
  }
  if (!(seconds > 0)) return;
  const double want = (seconds + 0.1) * rate * ch;
  const double cap = static_cast<double>(src.size()) * 64.0;
  const double n = std::min({want, cap, static_cast<double>(std::size_t{1} << 32)});
  reserve_samples(out, static_cast<std::size_t>(n));
}

Result<DecodedAudio> decode_general(Source& src) {
  quiet_ffmpeg();
  auto* buf = static_cast<std::uint8_t*>(av_malloc(kReadAhead));
  if (!buf) return err("limit reached: out of memory");
  std::unique_ptr<AVIOContext, IoCloser> io(avio_alloc_context(buf, kReadAhead, 0, &src, io_read, nullptr, io_seek));
  if (!io) {
    av_free(buf);
    return err("limit reached: out of memory");
  }

  const AVInputFormat* fmt = nullptr;
  int r = av_probe_input_buffer2(io.get(), &fmt, "", nullptr, 0, 0);
  if (r < 0 || !fmt) {
    if (src.last_errno != 0) return err(os_error_text(src.last_errno));
    return err(kNoReader);
  }
  if (!demuxer_allowed(fmt->name)) {
    return err(kNoReader);
  }
  src.hide_size = std::string_view(fmt->name) == "ogg";

  AVFormatContext* raw = avformat_alloc_context();
  if (!raw) return err("limit reached: out of memory");
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->io_open = refuse_open;
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "format_whitelist", kDemuxerWhitelist, 0);
  r = avformat_open_input(&raw, nullptr, fmt, &opts);
  av_dict_free(&opts);
  if (r < 0) return err(map_layer_error(r, src));  // raw is freed on failure
  std::unique_ptr<AVFormatContext, FormatCloser> ctx(raw);
  avformat_find_stream_info(ctx.get(), nullptr);

  const int idx = av_find_best_stream(ctx.get(), AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (idx < 0) return err("no default audio track");
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    if (static_cast<int>(i) != idx) ctx->streams[i]->discard = AVDISCARD_ALL;
  }
  AVStream* st = ctx->streams[idx];
  const AVCodecParameters* par = st->codecpar;
  if (!codec_allowed(par->codec_id)) {
    return err(std::string("unsupported feature: core (codec): unsupported codec ") + avcodec_get_name(par->codec_id));
  }
  const AVCodec* codec = avcodec_find_decoder(par->codec_id);
  if (!codec) return err(std::string("unsupported feature: no decoder for ") + avcodec_get_name(par->codec_id));
  std::unique_ptr<AVCodecContext, CodecCloser> dec(avcodec_alloc_context3(codec));
  if (!dec) return err("limit reached: out of memory");
  if ((r = avcodec_parameters_to_context(dec.get(), par)) < 0) return err(map_layer_error(r, src));
  dec->pkt_timebase = st->time_base;
  dec->thread_count = 1;
  if ((r = avcodec_open2(dec.get(), codec, nullptr)) < 0) return err(map_layer_error(r, src));

  std::unique_ptr<AVPacket, PacketCloser> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameCloser> frame(av_frame_alloc());
  if (!pkt || !frame) return err("limit reached: out of memory");

  DecodedAudio out;
  out.sample_rate = 48000;
  out.channels = 2;
  FrameConverter conv;
  reserve_for_duration(*ctx, *st, src, out.samples);

  auto drain = [&]() -> Result<Unit> {
    for (;;) {
      int rr = avcodec_receive_frame(dec.get(), frame.get());
      if (rr == AVERROR(EAGAIN) || rr == AVERROR_EOF) return Unit{};
      if (rr == AVERROR_INVALIDDATA) continue;
      if (rr < 0) return err("decode error: " + map_layer_error(rr, src));
      const int ch = frame->ch_layout.nb_channels;
      if (frame->sample_rate <= 0) return err("invalid audio: sample rate 0");
      if (ch <= 0 || ch > std::numeric_limits<std::uint16_t>::max()) return err("invalid audio: no channels");
      if (!out.samples.empty() && out.channels != ch) {
        // A channel change part-way would misalign every later frame.
        return err("decode error: channel count changed from " + std::to_string(out.channels) + " to " +
                   std::to_string(ch));
      }
      out.sample_rate = static_cast<std::uint32_t>(frame->sample_rate);
      out.channels = static_cast<std::uint16_t>(ch);
      auto a = conv.append(frame.get(), out.samples);
      av_frame_unref(frame.get());
      if (!a) return a;
    }
  };

  for (;;) {
    r = av_read_frame(ctx.get(), pkt.get());
    if (r < 0) break;  // end of stream or a read failure: keep what was decoded
    if (pkt->stream_index != idx) {
      av_packet_unref(pkt.get());
      continue;
    }
    r = avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    if (r == AVERROR_INVALIDDATA) continue;
    if (r < 0 && r != AVERROR(EAGAIN)) return err("decode error: " + map_layer_error(r, src));
    if (auto d = drain(); !d) return err(d.error());
  }
  avcodec_send_packet(dec.get(), nullptr);
  if (auto d = drain(); !d) return err(d.error());
  return out;
}

// The granule position of the last page of the given stream (any stream
// when none is given), found by
// looking back from the end for a capture pattern; a guess used only to size
// the output.
std::optional<std::uint64_t> last_page_granule(std::span<const std::uint8_t> b, std::optional<std::uint32_t> serial) {
  if (b.size() < 27) return std::nullopt;
  const std::size_t stop = b.size() > 65536 ? b.size() - 65536 : 0;
  for (std::size_t i = b.size() - 27 + 1; i-- > stop;) {
    if (b[i] != 'O' || b[i + 1] != 'g' || b[i + 2] != 'g' || b[i + 3] != 'S' || b[i + 4] != 0) continue;
    std::uint64_t g = 0;
    for (int k = 7; k >= 0; --k) g = (g << 8) | b[i + 6 + k];
    std::uint32_t s = 0;
    for (int k = 3; k >= 0; --k) s = (s << 8) | b[i + 14 + k];
    if ((!serial || s == *serial) && g != ~std::uint64_t{0}) return g;
  }
  return std::nullopt;
}

}  // namespace

Result<DecodedAudio> decode_memory(std::span<const std::uint8_t> bytes) {
  MemorySource src(bytes);
  return decode_general(src);
}

Result<DecodedAudio> decode_bank_payload(std::vector<std::uint8_t> bytes) { return decode_memory(bytes); }

Result<DecodedAudio> decode_audio_file(int fd) {
  FileSource src(fd);
  return decode_general(src);
}

Result<DecodedAudio> decode_audio_path(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd) return err(fd.error());
  auto r = decode_audio_file(*fd);
  ::close(*fd);
  return r;
}

Result<DecodedAudio> decode_opus_payload(std::span<const std::uint8_t> bytes) {
  constexpr int kMaxFrames = 5760;  // 120 ms at 48 kHz
  OggPacketReader reader(bytes);

  auto head = reader.next();
  if (!head) return err(head.error());
  if (!*head) return err("missing opus ID header");
  const OggPacket& id = **head;
  if (id.data.size() < 19 || std::memcmp(id.data.data(), "OpusHead", 8) != 0) return err("invalid opus ID header");
  const int channels = id.data[9];
  const std::uint64_t pre_skip = std::uint64_t(id.data[10]) | std::uint64_t(id.data[11]) << 8;
  const std::uint32_t serial = id.serial;

  DecodedAudio out;
  out.sample_rate = 48000;
  out.channels = static_cast<std::uint16_t>(channels);

  // The comment header, dropped unread. Packets of other logical streams in
  // the same file are not ours and are skipped.
  bool ended = false;
  for (;;) {
    auto tags = reader.next();
    if (!tags) return err(tags.error());
    if (!*tags) {
      ended = true;
      break;
    }
    if ((*tags)->serial == serial) break;
  }

  if (channels != 1 && channels != 2) return err("opus_decoder_create failed: " + std::to_string(OPUS_BAD_ARG));
  int oerr = 0;
  std::unique_ptr<OpusDecoder, void (*)(OpusDecoder*)> dec(opus_decoder_create(48000, channels, &oerr),
                                                           opus_decoder_destroy);
  if (!dec || oerr != OPUS_OK) return err("opus_decoder_create failed: " + std::to_string(oerr));
  if (ended) return out;

  std::vector<std::int16_t> pcm(static_cast<std::size_t>(kMaxFrames) * channels);
  // Room for the length the last page announces, but never more than a
  // generous ratio of the input size, whatever a page claims.
  if (auto g = last_page_granule(bytes, serial); g && *g > pre_skip) {
    const std::uint64_t want = (*g - pre_skip) * static_cast<std::uint64_t>(channels);
    const std::uint64_t cap = static_cast<std::uint64_t>(bytes.size()) * 256;
    if ((*g - pre_skip) < (std::uint64_t{1} << 40)) reserve_samples(out.samples, static_cast<std::size_t>(std::min(want, cap)));
  }
  std::uint64_t skip = pre_skip * static_cast<std::uint64_t>(channels);
  std::uint64_t last_granule = 0;
  bool granule_seen = false;

  for (;;) {
    auto next = reader.next();
    if (!next) return err(next.error());
    if (!*next) break;
    const OggPacket& p = **next;
    if (p.serial != serial) continue;
    if (p.granule != ~std::uint64_t{0}) {
      last_granule = p.granule;
      granule_seen = true;
    }
    int n;
    if (p.data.empty()) {
      n = opus_decode(dec.get(), nullptr, 0, pcm.data(), kMaxFrames, 0);
    } else {
      if (p.data.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) continue;
      const int announced = opus_packet_get_nb_samples(p.data.data(), static_cast<opus_int32>(p.data.size()), 48000);
      if (announced <= 0 || announced > kMaxFrames) continue;
      n = opus_decode(dec.get(), p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), kMaxFrames, 0);
    }
    if (n <= 0) continue;
    std::size_t count = static_cast<std::size_t>(n) * channels;
    std::size_t first = 0;
    if (skip > 0) {
      first = static_cast<std::size_t>(std::min<std::uint64_t>(skip, count));
      skip -= first;
    }
    const std::size_t base = out.samples.size();
    out.samples.resize(base + (count - first));
    float* d = out.samples.data() + base;
    for (std::size_t i = first; i < count; ++i) *d++ = pcm[i] * (1.0f / 32768.0f);
  }

  if (granule_seen) {
    std::uint64_t expected = 0;
    bool fits = true;
    if (last_granule >= pre_skip) {
      fits = !__builtin_mul_overflow(last_granule - pre_skip, static_cast<std::uint64_t>(channels), &expected);
    }
    if (fits && expected < out.samples.size()) out.samples.resize(static_cast<std::size_t>(expected));
  }
  return out;
}

}  // namespace velmora
