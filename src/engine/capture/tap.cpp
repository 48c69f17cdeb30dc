/*
 * Renders the opening frames of every track offline and sums them into one float WAV. The track
 * list is copied first, then each track in turn is rendered at its own rate, resampled to the
 * output rate and added to the mix. The file is as long as the longest track's contribution, up to
 * the frame limit.
 */
#include "engine/capture/tap.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/replace_file.hpp"
#include "base/wav_writer.hpp"
#include "engine/dsp/resample.hpp"
#include "engine/loading/decode.hpp"
#include "engine/tracks/sources.hpp"
#include "engine/tracks/track_context.hpp"
#include "engine/tracks/voice.hpp"

namespace velmora {

std::size_t tap_frame_limit(std::optional<std::size_t> frames) {
  if (!frames) return 96000;
  return std::clamp<std::size_t>(*frames, 1, 1000000);
}

std::string cmd_tap(const std::optional<std::string>& path_opt, std::optional<std::size_t> frames_opt,
                    TrackContext& engine) {
  const std::string path = path_opt.value_or(kDefaultTapPath);
  const std::size_t limit = tap_frame_limit(frames_opt);
  std::uint32_t out_rate = 48000;
  if (auto mixer = engine.output.current_handle().mixer()) out_rate = mixer->sample_rate();
  // The rate is a divisor below, so zero must not get past this line.
  if (out_rate == 0) out_rate = 48000;
  // Handles copied under the map lock; the render runs after it is released.
  std::vector<Track> tracks = engine.tracks.track_map.read([](const TrackMap& m) {
    std::vector<Track> v;
    v.reserve(m.size());
    for (const auto& [name, t] : m) v.push_back(t);
    return v;
  });
  std::vector<float> mix;
  std::size_t written = 0;
  std::vector<float> block(2 * 1024);
  for (const Track& t : tracks) {
    const std::uint32_t rate = t.sample_rate == 0 ? 1 : t.sample_rate;
    auto voice = voice_processor_new(private_voice_handles(t, engine));
    TrackSource src(t.samples, t.channels, rate, std::move(voice), 0, std::nullopt, make_atomic<std::uint64_t>(0),
                    std::nullopt);
    // Frames at the track's rate that make `limit` frames at the output rate.
    const std::size_t want = static_cast<std::size_t>(static_cast<double>(limit) * rate / out_rate) + 1;
    // At 44100 Hz, 96000 output frames at 48000 Hz need 88200 track frames, and one more covers
    // the fraction cut off by the cast.
    std::vector<float> own;
    // Only the reservation is capped; the vector can still grow past it.
    own.reserve(std::min<std::size_t>(want, 4'000'000) * 2);
    while (own.size() / 2 < want) {
      const std::size_t n = src.render(block.data(), std::min<std::size_t>(1024, want - own.size() / 2));
      // The source has ended, so this track contributes fewer frames.
      if (n == 0) break;
      own.insert(own.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(2 * n));
    }
    std::vector<float> conv = resample_stereo(own, rate, out_rate);
    // The extra frame asked for above can make the resampled track longer than the limit.
    const std::size_t n = std::min(conv.size() / 2, limit);
    if (mix.size() < 2 * limit) mix.resize(2 * limit, 0.0f);
    for (std::size_t i = 0; i < 2 * n; ++i) mix[i] += conv[i];
    written = std::max(written, n);
  }
  // With no tracks the mix is empty and the count stays 0.
  written = std::min({written, limit, mix.size() / 2});
  auto r = write_float_wav(path, mix.data(), written, out_rate);
  if (!r.ok()) return write_failure_reply("Error: tap failed to write '" + path + "': ", r.error());
  return "OK: tap wrote " + std::to_string(written) + " frames to " + path + " (sr=" + std::to_string(out_rate) + ")";
}

}  // namespace velmora
