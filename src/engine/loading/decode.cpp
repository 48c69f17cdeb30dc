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
}

#include "engine/loading/ffmpeg_input.hpp"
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

std::string map_layer_error(int e, const RandomAccessBytes& src) {
  if (e == AVERROR(ENOMEM)) return "limit reached: " + av_text(e);
  if (e == AVERROR_PATCHWELCOME || e == AVERROR(ENOSYS) || e == AVERROR_DECODER_NOT_FOUND ||
      e == AVERROR_DEMUXER_NOT_FOUND) {
    return "unsupported feature: " + av_text(e);
  }
  if (src.last_errno() != 0 && e == AVERROR(src.last_errno())) return os_error_text(src.last_errno());
  return "malformed stream: " + av_text(e);
}

std::string open_error_text(const FfmpegOpenError& e, const RandomAccessBytes& src) {
  using Kind = FfmpegOpenError::Kind;
  switch (e.kind) {
    case Kind::NoMemoryForInput:
    case Kind::NoMemoryForDecoder: return "limit reached: out of memory";
    case Kind::NoReader:
      if (e.code != 0 && src.last_errno() != 0) return os_error_text(src.last_errno());
      return kNoReader;
    case Kind::OpenFailed:
    case Kind::DecoderFailed: return map_layer_error(e.code, src);
    case Kind::NoAudio: return "no default audio track";
    case Kind::CodecRefused: return "unsupported feature: core (codec): unsupported codec " + e.codec;
    case Kind::NoDecoder: return "unsupported feature: no decoder for " + e.codec;
  }
  return kNoReader;
}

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
void reserve_for_duration(const AVFormatContext& ctx, const AVStream& st, const RandomAccessBytes& src,
                          std::vector<float>& out) {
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
    if (src.read_at(size - tail, buf.data(), buf.size()) == tail) {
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

Result<DecodedAudio> decode_general(RandomAccessBytes& src) {
  FfmpegOpenOptions options;
  options.ogg_without_size = true;
  FfmpegOpenError open_error{};
  auto in = FfmpegInput::open(src, options, open_error);
  if (!in) return err(open_error_text(open_error, src));

  DecodedAudio out;
  out.sample_rate = 48000;
  out.channels = 2;
  FrameToFloat conv;
  reserve_for_duration(in->container(), in->stream(), src, out.samples);

  for (;;) {
    const auto step = in->next();
    if (step == FfmpegInput::Step::End) break;  // end of stream or a read failure: keep what was decoded
    if (step == FfmpegInput::Step::Error) return err("decode error: " + map_layer_error(in->error_code(), src));
    const AVFrame& frame = in->frame();
    const int ch = frame.ch_layout.nb_channels;
    if (frame.sample_rate <= 0) return err("invalid audio: sample rate 0");
    if (ch <= 0 || ch > std::numeric_limits<std::uint16_t>::max()) return err("invalid audio: no channels");
    if (!out.samples.empty() && out.channels != ch) {
      // A channel change part-way would misalign every later frame.
      return err("decode error: channel count changed from " + std::to_string(out.channels) + " to " +
                 std::to_string(ch));
    }
    out.sample_rate = static_cast<std::uint32_t>(frame.sample_rate);
    out.channels = static_cast<std::uint16_t>(ch);
    if (auto a = conv.append(frame, out.samples); !a) return err(a.error());
  }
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
  return decode_general(*RandomAccessBytes::view(bytes));
}

Result<DecodedAudio> decode_bank_payload(std::vector<std::uint8_t> bytes) { return decode_memory(bytes); }

Result<DecodedAudio> decode_audio_file(int fd) { return decode_general(*RandomAccessBytes::file(fd, false)); }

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
    if ((*g - pre_skip) < (std::uint64_t{1} << 40))
      reserve_samples(out.samples, static_cast<std::size_t>(std::min(want, cap)));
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
