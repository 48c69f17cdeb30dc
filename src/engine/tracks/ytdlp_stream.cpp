/*
 * Plays audio from a yt-dlp child process: a detached thread runs the child, decodes its standard
 * output and pushes stereo frames into a ring, which the source's render empties. Both sides hold
 * the shared state by shared pointer, so either may outlive the other. start_ytdlp_stream waits
 * for the thread's header or error, up to a timeout, and makes a source only after a header;
 * failed attempts are retried only before it. Atomic flags end things: the source's destructor
 * stops the thread, and the thread's end lets the source finish once the ring is empty.
 */
#include "engine/tracks/ytdlp_stream.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/duration.hpp"
#include "engine/loading/child_process.hpp"
#include "engine/loading/decode.hpp"
#include "engine/loading/ffmpeg_input.hpp"
#include "engine/loading/ffmpeg_policy.hpp"

namespace velmora {

namespace {

using Clock = std::chrono::steady_clock;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

// Keeps the limit between half a second and ten seconds: 200 gives 500 ms, 3000 stays, 30000 gives
// 10000 ms.
std::chrono::milliseconds ytdlp_stall_limit(std::uint64_t timeout_ms) {
  return std::chrono::milliseconds(std::clamp<std::uint64_t>(timeout_ms, 500, 10000));
}

// "-o -" sends the media to standard output, where PipeInput reads it. A max_seconds of 30 adds
// the section "*0-30".
std::vector<std::string> ytdlp_stream_argv(const std::string& url, const YtdlpSettings& s) {
  std::vector<std::string> v = {s.bin, "--no-playlist", "-f", s.format, "--max-downloads", "1", "-o", "-"};
  for (const auto& a : s.extra_args) v.push_back(a);
  v.push_back(url);
  if (s.max_seconds) {
    v.push_back("--download-sections");
    v.push_back("*0-" + std::to_string(*s.max_seconds));
  }
  return v;
}

namespace detail {

// What the stream thread and the source share. The ring holds stereo frames;
// the thread is its only writer, the audio thread its only reader.
struct YtdlpShared {
  static constexpr std::size_t kFrames = 4096;  // 8192 samples
  float ring[kFrames * 2] = {};
  // Both counters count frames since the start and never wrap to the ring size: written - read is
  // the fill, and the slot is the counter modulo kFrames. After 4097 frames the next slot is 1,
  // floats 2 and 3.
  std::atomic<std::uint64_t> written{0};
  std::atomic<std::uint64_t> read{0};
  std::atomic<bool> sender_done{false};
  std::atomic<bool> receiver_gone{false};
  std::atomic<bool> stalled{false};
  std::chrono::milliseconds stall_limit{500};
  // Called by the stream thread and, through copies, by the threads that forward standard error,
  // so calls may overlap.
  StreamLog log;
  MemoryCharge charge;  // for these buffers and the thread's

  // The header: set once by the thread.
  std::mutex mu;
  std::condition_variable cv;
  // True once the outcome is decided, good or bad; header_ok then tells which. The first send wins
  // and later ones change nothing. These fields are read and written under mu.
  bool header_ready = false;
  bool header_ok = false;
  std::uint16_t channels = 0;
  std::uint32_t rate = 0;
  std::string error;

  void send_header_ok(std::uint16_t ch, std::uint32_t r) {
    std::lock_guard lk(mu);
    if (header_ready) return;
    header_ready = true;
    header_ok = true;
    channels = ch;
    rate = r;
    cv.notify_all();
  }
  void send_header_error(std::string e) {
    std::lock_guard lk(mu);
    if (header_ready) return;
    header_ready = true;
    error = std::move(e);
    cv.notify_all();
  }
  void log_line(const std::string& m) const {
    if (log && *log) (*log)(m);
  }
};

}  // namespace detail

namespace {

using detail::YtdlpShared;

// Owns fd and closes it at the end. Reads may split a line anywhere, so bytes gather in pending
// until a newline; a last line without one is emitted at end of file.
void forward_ytdlp_stderr(int fd, StreamLog log) {
  std::string pending;
  char buf[8192];
  auto emit = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Lines that are not valid UTF-8 are skipped.
    std::string_view v(line);
    const auto b = v.find_first_not_of(" \t\r\n\f\v");
    const auto e = v.find_last_not_of(" \t\r\n\f\v");
    const std::string trimmed = b == std::string_view::npos ? std::string() : std::string(v.substr(b, e - b + 1));
    bool utf8 = true;
    for (std::size_t i = 0; i < line.size();) {
      const unsigned char c = static_cast<unsigned char>(line[i]);
      // The lead byte gives the sequence length: 0xC3 >> 5 is 6, so two bytes. A stray
      // continuation byte gives 0 and rejects the line, as does a sequence that runs past its end.
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > line.size()) {
        utf8 = false;
        break;
      }
      for (std::size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(line[i + k]) >> 6) != 2) utf8 = false;
      if (!utf8) break;
      i += n;
    }
    if (utf8 && log && *log) (*log)("yt-dlp stderr: " + trimmed);
  };
  for (;;) {
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    pending.append(buf, static_cast<std::size_t>(r));
    std::size_t pos;
    while ((pos = pending.find('\n')) != std::string::npos) {
      emit(pending.substr(0, pos));
      pending.erase(0, pos + 1);
    }
  }
  if (!pending.empty()) emit(pending);
  ::close(fd);
}

// The decoding layer's input over the child's standard output: reads wait in
// short polls so the thread can notice a stall, a deadline or a gone
// receiver.
struct PipeInput final : FfmpegBytes {
  int fd = -1;
  YtdlpShared* shared = nullptr;
  std::optional<Clock::time_point> deadline;  // until the first audio
  bool header_sent = false;
  bool timed_out = false;
  std::int64_t last_push_ns = 0;

  // Each pass checks the stop conditions before waiting at most 20 ms, so a silent child cannot
  // hold the thread here. AVERROR_EXIT marks a stop decided on this side; stalled, timed_out and
  // receiver_gone tell the caller which.
  int read(std::uint8_t* buf, int n) override {
    PipeInput* p = this;
    for (;;) {
      if (p->shared->receiver_gone.load()) return AVERROR_EXIT;
      if (!p->header_sent && p->deadline && Clock::now() >= *p->deadline) {
        p->timed_out = true;
        return AVERROR_EXIT;
      }
      // A stall needs both an empty ring and no push for longer than the limit: while frames
      // remain to be played, a slow child does no harm yet.
      if (p->header_sent && p->shared->read.load() == p->shared->written.load() &&
          now_ns() - p->last_push_ns > std::chrono::nanoseconds(p->shared->stall_limit).count()) {
        p->shared->stalled.store(true);
        return AVERROR_EXIT;
      }
      pollfd pf{p->fd, POLLIN, 0};
      const int pr = ::poll(&pf, 1, 20);
      if (pr < 0 && errno == EINTR) continue;
      if (pr < 0) return AVERROR(errno);
      if (pr == 0) continue;
      // The poll's event bits need no test: a hang-up also wakes it, and the read then returns 0,
      // which becomes AVERROR_EOF.
      const ssize_t r = ::read(p->fd, buf, static_cast<std::size_t>(n));
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return AVERROR(errno);
      }
      if (r == 0) return AVERROR_EOF;
      return static_cast<int>(r);
    }
  }
};

// Pushes one stereo frame, waiting while the ring is full. False once the
// receiver is gone.
bool push_frame(YtdlpShared& s, float l, float r, PipeInput& in) {
  for (;;) {
    if (s.receiver_gone.load()) return false;
    const std::uint64_t w = s.written.load(std::memory_order_relaxed);
    // The acquire load pairs with render's release store of read, so a slot is overwritten only
    // after its old frame was copied out. The release store of written below publishes the new
    // samples the same way.
    if (w - s.read.load(std::memory_order_acquire) < YtdlpShared::kFrames) {
      const std::size_t i = (w % YtdlpShared::kFrames) * 2;
      s.ring[i] = l;
      s.ring[i + 1] = r;
      s.written.store(w + 1, std::memory_order_release);
      in.last_push_ns = now_ns();
      return true;
    }
    // A full ring means playback is behind (or paused): not a stall.
    in.last_push_ns = now_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

enum class AttemptEnd { Failed, EndedAfterAudio, ReceiverGone };

struct Attempt {
  AttemptEnd end = AttemptEnd::Failed;
  std::optional<std::string> error;  // none: ended before audio without an error
};

// Runs the child once, from spawn to exit. The deadline is set before the spawn, so start-up
// counts against it, and it applies only until the first decoded audio sets header_sent.
Attempt run_attempt(const std::string& url, const YtdlpSettings& settings, YtdlpShared& s, bool& header_sent) {
  Attempt result;
  const Clock::time_point deadline = Clock::now() + millis_to_duration(settings.timeout_ms);
  auto child_r = ChildProcess::spawn(ytdlp_stream_argv(url, settings));
  if (!child_r.ok()) {
    result.error = "Failed to run yt-dlp (set VELMORA_YTDLP_BIN to override): " + child_r.error();
    return result;
  }
  ChildProcess child = std::move(child_r.value());
  // Standard error is always drained, so a chatty child never blocks on a
  // full pipe; its lines reach the log only when there is one.
  {
    // The descriptor now belongs to this function: the forwarding thread closes it, or the handler
    // below does if that thread cannot start.
    const int errfd = child.take_stderr_fd();
    try {
      std::thread(forward_ytdlp_stderr, errfd, s.log).detach();
    } catch (const std::system_error&) {
      ::close(errfd);
    }
  }
  PipeInput in;
  in.fd = child.stdout_fd();
  in.shared = &s;
  in.deadline = deadline;
  in.header_sent = header_sent;

  std::unique_ptr<FfmpegInput> input;
  // Releases the decoder first, since it reads through the child's pipe, then kills and reaps the
  // child so that no process is left behind on an early exit.
  auto finish = [&](AttemptEnd end) {
    input.reset();
    child.kill_and_reap();
    result.end = end;
    return result;
  };
  // A gone receiver or a passed deadline surfaces as some decoder or probe error, so those causes
  // are tested first and replace the given text.
  auto fail = [&](std::string text) {
    finish(AttemptEnd::Failed);
    if (s.receiver_gone.load())
      result.end = AttemptEnd::ReceiverGone;
    else if (in.timed_out)
      result.error = "yt-dlp stream timed out after " + std::to_string(settings.timeout_ms) + "ms";
    else
      result.error = std::move(text);
    return result;
  };

  FfmpegOpenOptions options;
  options.live = true;
  FfmpegOpenError open_error{};
  input = FfmpegInput::open(in, options, open_error);
  if (!input) {
    using Kind = FfmpegOpenError::Kind;
    switch (open_error.kind) {
      case Kind::NoMemoryForInput: return fail("yt stream probe failed: out of memory");
      case Kind::NoReader:
      case Kind::OpenFailed:
        return fail("yt stream probe failed: " + av_text(open_error.code != 0 ? open_error.code : AVERROR_INVALIDDATA));
      case Kind::NoAudio: return fail("yt stream: no default track");
      case Kind::CodecRefused: return fail("yt stream decoder init failed: unsupported codec " + open_error.codec);
      case Kind::NoDecoder: return fail("yt stream decoder init failed: no decoder");
      case Kind::NoMemoryForDecoder: return fail("yt stream decoder init failed: out of memory");
      case Kind::DecoderFailed: return fail("yt stream decoder init failed: " + av_text(open_error.code));
    }
  }

  FrameToFloat converter;
  std::vector<float> conv;
  for (;;) {
    const auto step = input->next();
    if (step == FfmpegInput::Step::Error) return fail("yt stream decode error: " + av_text(input->error_code()));
    if (step == FfmpegInput::Step::End) {
      // The end of input has two meanings: with no read error the child closed its output
      // normally; otherwise PipeInput stopped it. A stall counts as a normal end of playback, not
      // a failure.
      if (input->read_error() == 0) break;
      if (s.stalled.load()) {
        s.log_line("yt stream stalled: no samples for " + std::to_string(s.stall_limit.count()) +
                   "ms, ending playback");
        result.error.reset();
        return finish(AttemptEnd::EndedAfterAudio);
      }
      return fail("yt stream packet error: " + av_text(input->read_error()));
    }
    const AVFrame& frame = input->frame();
    const int ch = frame.ch_layout.nb_channels;
    // Also guards the division by ch below.
    if (ch <= 0 || frame.sample_rate <= 0) continue;
    conv.clear();
    if (!converter.append(frame, conv)) return fail("yt stream decode error: cannot convert samples");
    const std::size_t got = conv.size() / static_cast<std::size_t>(ch);
    // The header waits for the first converted frame, so the format comes from decoded audio. It
    // reports the stream's own channel count, though the ring is always stereo. Setting
    // last_push_ns starts the stall clock now, not at zero.
    if (!header_sent) {
      s.send_header_ok(static_cast<std::uint16_t>(ch), static_cast<std::uint32_t>(frame.sample_rate));
      header_sent = true;
      in.header_sent = true;
      in.last_push_ns = now_ns();
    }
    for (std::size_t k = 0; k < got; ++k) {
      const float l = conv[k * ch];
      // Mono is doubled to both sides; with more than two channels only the first two are kept.
      const float rr = ch >= 2 ? conv[k * ch + 1] : l;
      if (!push_frame(s, l, rr, in)) return finish(AttemptEnd::ReceiverGone);
    }
  }
  input.reset();
  child.wait();
  child.close_pipes();
  // A child that ends cleanly without audio is a failure with no error text, so the thread falls
  // back on an earlier attempt's error or a general message.
  result.end = header_sent ? AttemptEnd::EndedAfterAudio : AttemptEnd::Failed;
  return result;
}

void ytdlp_stream_thread(std::string url, YtdlpSettings settings, std::shared_ptr<YtdlpShared> s) {
  bool header_sent = false;
  std::optional<std::string> last_error;
  // n counts retries, so settings.retries = 2 allows three attempts, with pauses of 250 ms and 500
  // ms before the second and third. Once a header is sent there is no retry, as the source is
  // already playing that stream.
  for (std::uint32_t n = 0;; ++n) {
    if (n >= 1) {
      s->log_line("yt-dlp stream retry " + std::to_string(n) + " for " + url + " (format: " + settings.format + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(250) * n);
    }
    Attempt a = run_attempt(url, settings, *s, header_sent);
    if (a.end != AttemptEnd::Failed || header_sent) break;
    if (a.error) last_error = a.error;
    if (n >= settings.retries) {
      s->send_header_error(last_error.value_or("yt-dlp stream failed"));
      break;
    }
  }
  // Set after the last push, on every way out of the loop; finished() relies on that order.
  s->sender_done.store(true);
}

}  // namespace

YtdlpStreamSource::YtdlpStreamSource(std::shared_ptr<detail::YtdlpShared> shared, std::unique_ptr<VoiceProcessor> voice,
                                     std::uint32_t rate)
    : shared_(std::move(shared)), voice_(std::move(voice)), rate_(rate) {
  // Five milliseconds in frames, rounded up, at least 8, then doubled: at 48000 Hz n is 240 and
  // the fade-in lasts 480 frames.
  const std::uint64_t n = (static_cast<std::uint64_t>(rate) * 5 + 999) / 1000;
  fade_total_ = fade_remaining_ = 2 * std::max<std::uint64_t>(8, n);
  if (!voice_) voice_ = voice_processor_new(standalone_voice_handles());
}

YtdlpStreamSource::~YtdlpStreamSource() { shared_->receiver_gone.store(true); }

std::chrono::milliseconds YtdlpStreamSource::stall_limit() const { return shared_->stall_limit; }

bool YtdlpStreamSource::finished() const {
  // sender_done must be read first: once it is true, written no longer moves, so equal counters
  // mean that everything was played.
  return shared_->sender_done.load() && shared_->read.load() == shared_->written.load();
}

// Never waits: it returns the frames at hand, and 0 means the ring is dry now, not that the stream
// is over, which finished() tells.
std::size_t YtdlpStreamSource::render(float* out, std::size_t frames) {
  YtdlpShared& s = *shared_;
  const std::uint64_t r = s.read.load(std::memory_order_relaxed);
  const std::uint64_t w = s.written.load(std::memory_order_acquire);
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(w - r, frames));
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = ((r + k) % YtdlpShared::kFrames) * 2;
    out[2 * k] = s.ring[i];
    out[2 * k + 1] = s.ring[i + 1];
  }
  s.read.store(r + n, std::memory_order_release);
  if (n == 0) return 0;
  voice_process_block(*voice_, out, n, Clock::now());
  // The gain climbs from 0 to 479/480 for a total of 480. It advances only over delivered frames,
  // so a dry ring does not use the fade up.
  for (std::size_t k = 0; k < n && fade_total_ != 0 && fade_remaining_ != 0; ++k) {
    const float g = static_cast<float>(fade_total_ - fade_remaining_) / static_cast<float>(fade_total_);
    out[2 * k] *= g;
    out[2 * k + 1] *= g;
    --fade_remaining_;
  }
  return n;
}

std::uint64_t ytdlp_stream_bytes() {
  constexpr std::uint64_t kDecodedFrameBytes = 1u << 20;
  return sizeof(YtdlpShared) + 2 * static_cast<std::uint64_t>(kReadAhead) + kDecodedFrameBytes;
}

// Blocks the caller for up to timeout_ms, so it does not belong on the audio thread. That one wait
// spans all the attempts and their pauses.
Result<YtdlpStream> start_ytdlp_stream(const std::string& url, const YtdlpSettings& settings,
                                       std::unique_ptr<VoiceProcessor> voice, StreamLog log, MemoryCharge charge) {
  auto shared = std::make_shared<YtdlpShared>();
  shared->charge = std::move(charge);
  shared->stall_limit = ytdlp_stall_limit(settings.timeout_ms);
  shared->log = std::move(log);
  try {
    std::thread(ytdlp_stream_thread, url, settings, shared).detach();
  } catch (const std::system_error& e) {
    return err(std::string("yt-dlp stream thread could not start: ") + e.what());
  }
  std::unique_lock lk(shared->mu);
  const bool ready =
      shared->cv.wait_for(lk, millis_to_duration(settings.timeout_ms), [&] { return shared->header_ready; });
  if (!ready) {
    lk.unlock();
    // Tells the detached thread to stop, since no source will exist whose destructor could do so.
    shared->receiver_gone.store(true);
    return err("yt-dlp stream failed to start (timeout waiting for header)");
  }
  if (!shared->header_ok) {
    std::string e = shared->error;
    lk.unlock();
    shared->receiver_gone.store(true);
    return err(e);
  }
  YtdlpStream out;
  out.channels = shared->channels;
  out.sample_rate = shared->rate;
  lk.unlock();
  out.source = std::make_unique<YtdlpStreamSource>(shared, std::move(voice), out.sample_rate);
  return out;
}

}  // namespace velmora
