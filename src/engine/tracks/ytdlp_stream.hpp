#pragma once
// Streaming the audio of a web-video address through yt-dlp: a thread of its
// own runs yt-dlp with the audio on its standard output, decodes the pipe as
// it arrives and feeds a bounded ring that the track's YtdlpStreamSource
// drains on the audio thread. The audio thread never waits: an empty ring
// plays silence, and a stream that delivers nothing for the stall limit is
// ended off the audio thread.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/memory_budget.hpp"
#include "base/result.hpp"
#include "engine/audio/playback.hpp"
#include "engine/loading/loading_state.hpp"
#include "engine/loading/ytdlp.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

using StreamLog = std::shared_ptr<const std::function<void(std::string_view)>>;

namespace detail {
struct YtdlpShared;
}

class YtdlpStreamSource final : public audio::Source {
 public:
  YtdlpStreamSource(std::shared_ptr<detail::YtdlpShared> shared, std::unique_ptr<VoiceProcessor> voice,
                    std::uint32_t rate);
  ~YtdlpStreamSource() override;
  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override;
  bool finished() const override;

  std::uint64_t fade_total() const { return fade_total_; }
  VoiceProcessor& voice() { return *voice_; }
  std::chrono::milliseconds stall_limit() const;

 private:
  std::shared_ptr<detail::YtdlpShared> shared_;
  std::unique_ptr<VoiceProcessor> voice_;
  std::uint64_t fade_total_;
  std::uint64_t fade_remaining_;
  std::uint32_t rate_;
};

struct YtdlpStream {
  std::unique_ptr<YtdlpStreamSource> source;
  std::uint16_t channels = 0;  // the decoded stream's own channel count
  std::uint32_t sample_rate = 0;
};

// The stall limit: timeout_ms clamped to 500..10000 ms.
std::chrono::milliseconds ytdlp_stall_limit(std::uint64_t timeout_ms);

// The argument vector of one attempt (program first).
std::vector<std::string> ytdlp_stream_argv(const std::string& url, const YtdlpSettings& settings);

// Starts the stream and waits (blocking the calling thread: call it on the
// blocking pool) until the first decoded audio tells the format, an error
// text arrives, or timeout_ms passes ("yt-dlp stream failed to start
// (timeout waiting for header)").
// `charge` pays for the stream's buffers (ytdlp_stream_bytes) and is held
// until both the thread and the source are done with them.
Result<YtdlpStream> start_ytdlp_stream(const std::string& url, const YtdlpSettings& settings,
                                       std::unique_ptr<VoiceProcessor> voice, StreamLog log, MemoryCharge charge = {});

// What one stream's buffers take: the ring, the pipe's read-ahead and probe
// buffers and a decoded frame.
std::uint64_t ytdlp_stream_bytes();

}  // namespace velmora
