#pragma once
// Track sources that decode a file while it plays. The file is opened and
// probed by the caller (so a file that cannot play is an error at once); a
// decoding thread then fills a ring of stereo frames that the audio thread
// drains, so the audio thread never reads or decodes. When the ring runs dry
// before the file ends, the source gives what it has and is asked again next
// block; it ends when the decoder has ended and the ring is empty.
//
// FileStreamSource decodes to 16-bit samples (s / 32767 on the way out) and
// plays VWAV files from their payload; DecoderStreamSource decodes to float.
// Both play mono on both sides and the first two channels of a wider file,
// publish no cursor and have no de-click fade.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/result.hpp"
#include "engine/audio/playback.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

namespace detail {
class StreamDecoder;
}

class StreamFeedSource : public audio::Source {
 public:
  ~StreamFeedSource() override;
  unsigned channels() const override { return 2; }
  unsigned sample_rate() const override { return rate_; }
  std::size_t render(float* out, std::size_t frames) override;
  bool finished() const override;

  // Channel count of the file (as opened).
  unsigned file_channels() const { return file_channels_; }
  VoiceProcessor& voice() { return *voice_; }

  static constexpr std::size_t kRingFrames = 16384;

 protected:
  StreamFeedSource(std::unique_ptr<detail::StreamDecoder> decoder, std::unique_ptr<VoiceProcessor> voice);

 private:
  void decode_loop();
  bool push(const float* lr, std::size_t frames);

  std::unique_ptr<detail::StreamDecoder> decoder_;
  std::unique_ptr<VoiceProcessor> voice_;
  unsigned rate_;
  unsigned file_channels_;
  std::unique_ptr<float[]> ring_;  // kRingFrames stereo frames
  std::atomic<std::uint64_t> written_{0};
  std::atomic<std::uint64_t> read_{0};
  std::atomic<bool> done_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class FileStreamSource final : public StreamFeedSource {
 public:
  using StreamFeedSource::StreamFeedSource;
  friend Result<std::unique_ptr<FileStreamSource>> open_file_stream_source(const std::string&,
                                                                           std::unique_ptr<VoiceProcessor>);
};

class DecoderStreamSource final : public StreamFeedSource {
 public:
  using StreamFeedSource::StreamFeedSource;
  friend Result<std::unique_ptr<DecoderStreamSource>> open_decoder_stream_source(const std::string&,
                                                                                 std::unique_ptr<VoiceProcessor>);
};

// A path whose lower-cased name ends in ".vwav" plays its Opus payload.
Result<std::unique_ptr<FileStreamSource>> open_file_stream_source(const std::string& path,
                                                                  std::unique_ptr<VoiceProcessor> voice);
Result<std::unique_ptr<DecoderStreamSource>> open_decoder_stream_source(const std::string& path,
                                                                        std::unique_ptr<VoiceProcessor> voice);

}  // namespace velmora
