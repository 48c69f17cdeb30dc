/*
 * Plays a file while it is being decoded, with one decoding thread and one audio thread joined by
 * a ring of stereo frames. StreamDecoder turns each decoded frame into stereo floats, decode_loop
 * pushes them into the ring, and render takes them out and runs the voice over them. The ring
 * needs no lock because each side advances only its own counter: written_ belongs to the decoding
 * thread and read_ to the audio thread. The open functions report failures before a source, and
 * with it the thread, exists.
 */
#include "engine/tracks/stream_sources.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "engine/loading/decode.hpp"
#include "engine/loading/ffmpeg_input.hpp"
#include "engine/loading/ffmpeg_policy.hpp"
#include "engine/loading/vwav/vwav.hpp"

namespace velmora {

namespace detail {

// One stream's reader and sample conversion. Opened on the caller's thread,
// then used only by the decoding thread.
class StreamDecoder {
 public:
  enum class Output { S16, Float };

  static Result<std::unique_ptr<StreamDecoder>> open(std::unique_ptr<RandomAccessBytes> bytes, Output out) {
    auto d = std::unique_ptr<StreamDecoder>(new StreamDecoder);
    d->bytes_ = std::move(bytes);
    d->output_ = out;
    FfmpegOpenError e{};
    d->input_ = FfmpegInput::open(*d->bytes_, FfmpegOpenOptions{}, e);
    if (!d->input_) return err(open_error_text(e));
    const AVCodecParameters* par = d->input_->stream().codecpar;
    // The stream may not state its rate or channel count; 48000 and 2 stand in for values that are
    // not positive.
    d->rate_ = par->sample_rate > 0 ? static_cast<unsigned>(par->sample_rate) : 48000;
    d->channels_ = par->ch_layout.nb_channels > 0 ? static_cast<unsigned>(par->ch_layout.nb_channels) : 2;
    return d;
  }

  unsigned rate() const { return rate_; }
  unsigned channels() const { return channels_; }

  // The next decoded block as stereo frames (appended to `lr`); false once
  // the stream has ended or failed.
  bool next(std::vector<float>& lr) {
    if (input_->next() != FfmpegInput::Step::Frame) return false;
    const AVFrame& f = input_->frame();
    const int ch = f.ch_layout.nb_channels;
    // An empty frame is skipped, not taken for the end: true with nothing appended makes
    // decode_loop ask for the next one. A frame that fails to convert is passed over the same way.
    if (ch <= 0 || f.nb_samples <= 0) return true;
    samples_.clear();
    if (!converter_.append(f, samples_)) return true;
    // Samples are interleaved, so 6144 of them in six channels make 1024 frames and add 2048
    // floats to lr.
    const std::size_t n = samples_.size() / static_cast<std::size_t>(ch);
    const std::size_t base = lr.size();
    lr.resize(base + n * 2);
    float* d = lr.data() + base;
    const float* s = samples_.data();
    for (std::size_t i = 0; i < n; ++i, s += ch) {
      d[2 * i] = out(s[0]);
      d[2 * i + 1] = ch >= 2 ? out(s[1]) : d[2 * i];
    }
    return true;
  }

 private:
  StreamDecoder() = default;

  static std::string open_error_text(const FfmpegOpenError& e) {
    using Kind = FfmpegOpenError::Kind;
    switch (e.kind) {
      case Kind::NoMemoryForInput:
      case Kind::NoMemoryForDecoder: return "out of memory";
      case Kind::NoReader: return "unrecognised audio format";
      case Kind::OpenFailed:
      case Kind::DecoderFailed: return av_text(e.code);
      case Kind::NoAudio: return "no default track";
      case Kind::CodecRefused: return "unsupported codec " + e.codec;
      case Kind::NoDecoder: return "no decoder for " + e.codec;
    }
    return "unrecognised audio format";
  }

  // The 16-bit output keeps the resolution of a 16-bit decode: rounded to
  // the nearest step and clipped, then scaled by 1/32767.
  float out(float v) const {
    if (output_ == Output::Float) return v;
    // 0.5 becomes 16384 and leaves as about 0.500015. 1.0 becomes 32768, is clipped to 32767 and
    // leaves as exactly 1.0, while -1.0 leaves slightly below -1.
    const long q = std::clamp(std::lrintf(v * 32768.0f), -32768L, 32767L);
    return static_cast<float>(q) / 32767.0f;
  }

  // Declared before input_, which is opened on these bytes, so that it is destroyed after it.
  std::unique_ptr<RandomAccessBytes> bytes_;
  std::unique_ptr<FfmpegInput> input_;
  FrameToFloat converter_;
  std::vector<float> samples_;
  Output output_ = Output::Float;
  unsigned rate_ = 48000;
  unsigned channels_ = 2;
};

}  // namespace detail

// decoder_ is declared before rate_ and file_channels_, so it is already set when they are read
// from it; that order must stay. A null voice is replaced by one with standalone handles.
StreamFeedSource::StreamFeedSource(std::unique_ptr<detail::StreamDecoder> decoder,
                                   std::unique_ptr<VoiceProcessor> voice)
    : decoder_(std::move(decoder)),
      voice_(voice ? std::move(voice) : voice_processor_new(standalone_voice_handles())),
      rate_(decoder_->rate()),
      file_channels_(decoder_->channels()),
      ring_(new float[kRingFrames * 2]) {
  // Started last, when the ring, the counters and the flags that the loop uses all exist.
  thread_ = std::thread([this] { decode_loop(); });
}

StreamFeedSource::~StreamFeedSource() {
  // The flag must be set before the join, or a decoding thread waiting on a full ring would never
  // return. The join must come before the members go, since the thread uses them.
  stop_.store(true, std::memory_order_release);
  if (thread_.joinable()) thread_.join();
}

// Copies the frames into the ring and waits while it is full. False means the source is being
// destroyed and the remaining frames are dropped.
bool StreamFeedSource::push(const float* lr, std::size_t frames) {
  std::size_t done = 0;
  while (done < frames) {
    if (stop_.load(std::memory_order_acquire)) return false;
    const std::uint64_t w = written_.load(std::memory_order_relaxed);
    // Pairs with the release store in render, so a slot counted as free here has already been
    // copied out.
    const std::uint64_t r = read_.load(std::memory_order_acquire);
    // The counters only grow, and their difference is the number of frames waiting. With w = 20000
    // and r = 10000 there is room for 6384 frames, and the next slot is 20000 % 16384 = 3616.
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
    // Stored after the samples, with release order, so that render never sees a count that covers
    // unwritten frames.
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
  // Set on every way out of the loop, after the last push, so a source whose decoder fails also
  // comes to an end.
  done_.store(true, std::memory_order_release);
}

std::size_t StreamFeedSource::render(float* out, std::size_t frames) {
  const std::uint64_t r = read_.load(std::memory_order_relaxed);
  const std::uint64_t w = written_.load(std::memory_order_acquire);
  // Takes no more than the ring holds. The rest of `out` is left untouched, and the return value
  // tells how many frames are valid.
  const std::size_t n = std::min<std::size_t>(frames, static_cast<std::size_t>(w - r));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t slot = static_cast<std::size_t>((r + k) % kRingFrames);
    out[2 * k] = ring_[2 * slot];
    out[2 * k + 1] = ring_[2 * slot + 1];
  }
  // Hands the slots back only after they are copied; an earlier store would let push overwrite
  // them.
  read_.store(r + n, std::memory_order_release);
  if (n > 0) voice_process_block(*voice_, out, n, std::chrono::steady_clock::now());
  return n;
}

bool StreamFeedSource::finished() const {
  // done_ is read first. Once it is seen set, written_ is final, so equal counters mean the ring
  // is drained and not just briefly empty.
  return done_.load(std::memory_order_acquire) &&
         read_.load(std::memory_order_acquire) == written_.load(std::memory_order_acquire);
}

namespace {

Result<std::unique_ptr<RandomAccessBytes>> open_file_input(const std::string& path) {
  auto fd = open_read_only(path);
  if (!fd) return err(fd.error());
  return RandomAccessBytes::file(*fd, true);
}

}  // namespace

Result<std::unique_ptr<FileStreamSource>> open_file_stream_source(const std::string& path,
                                                                  std::unique_ptr<VoiceProcessor> voice) {
  std::unique_ptr<RandomAccessBytes> input;
  if (ends_with_ascii_ci(path, ".vwav")) {
    auto image = read_whole_file(path);
    if (!image) return err(image.error());
    auto parsed = parse_vwav(*image);
    if (!parsed) return err(parsed.error());
    // The payload is copied into an input that owns it, because the file image is local to this
    // branch.
    input = RandomAccessBytes::owning(std::vector<std::uint8_t>(parsed->payload.begin(), parsed->payload.end()));
  } else {
    auto in = open_file_input(path);
    if (!in) return err(in.error());
    input = std::move(in.value());
  }
  auto dec = detail::StreamDecoder::open(std::move(input), detail::StreamDecoder::Output::S16);
  if (!dec) return err(dec.error());
  // Plain new is used because the inherited constructor is protected: this function is a friend,
  // which std::make_unique is not.
  return std::unique_ptr<FileStreamSource>(new FileStreamSource(std::move(dec.value()), std::move(voice)));
}

// The path goes to the decoder as it is, without a look at its ending.
Result<std::unique_ptr<DecoderStreamSource>> open_decoder_stream_source(const std::string& path,
                                                                        std::unique_ptr<VoiceProcessor> voice) {
  auto in = open_file_input(path);
  if (!in) return err(in.error());
  auto dec = detail::StreamDecoder::open(std::move(in.value()), detail::StreamDecoder::Output::Float);
  if (!dec) return err(dec.error());
  return std::unique_ptr<DecoderStreamSource>(new DecoderStreamSource(std::move(dec.value()), std::move(voice)));
}

}  // namespace velmora
