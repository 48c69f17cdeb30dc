#pragma once
// The playback tap: captures the first frames a track source produces and
// writes them to a WAV file when the source is dropped. Its state (the tap
// command's setting, the one-time tap of the environment and the writer
// that takes captures off the audio thread) is one of the engine's states.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora {

struct PlaybackTapSetting {
  std::string path;
  std::uint32_t frames = 96000;
};

inline constexpr std::uint32_t kTapMaxFrames = 1000000;
inline constexpr std::uint32_t kTapDefaultFrames = 96000;
inline constexpr const char* kTapDefaultPath = "/tmp/playback_tap.wav";

// VELMORA_TAP_FRAMES: decimal digits with an optional '+' that fit 64 bits;
// absent, empty, malformed or overflowing text gives 96000; 0 becomes 1; at
// most 1,000,000.
std::uint32_t parse_tap_frames(const char* text);

// A source's capture on its way to the tap file: built with the source (off
// the audio thread) and handed to the tap writer whole when it is dropped.
struct PendingTap {
  std::string path;
  std::vector<float> lr;   // capacity x 2
  std::size_t frames = 0;  // captured
  std::uint32_t rate = 0;
  PendingTap* next = nullptr;
};

class PlaybackTapState;

// The tap a new source records: its setting and the state whose writer
// takes the capture (never null).
struct SourceTap {
  PlaybackTapSetting setting;
  PlaybackTapState* state = nullptr;
};

// The engine owns one; it outlives every source built with it.
class PlaybackTapState {
 public:
  PlaybackTapState() = default;
  PlaybackTapState(const PlaybackTapState&) = delete;
  PlaybackTapState& operator=(const PlaybackTapState&) = delete;
  // Writes every capture handed off, then ends the writer thread.
  ~PlaybackTapState();

  // The tap command's setting (absent at start).
  void set(std::optional<PlaybackTapSetting> setting);
  std::optional<PlaybackTapSetting> setting() const;

  // The one-time tap of VELMORA_TAP_PLAYBACK: the first call while it is set
  // takes it; later calls get nothing.
  std::optional<PlaybackTapSetting> take_env();

  // The tap a new track source gets: the command's setting (limited to
  // 1..1,000,000 frames), else the one-time environment tap, else none.
  std::optional<SourceTap> for_new_source();

  // A tap of `setting` written by this state.
  SourceTap tap(PlaybackTapSetting setting) { return SourceTap{std::move(setting), this}; }

  // A capture of `capacity` frames for `path`; starts the writer thread the
  // first time.
  std::unique_ptr<PendingTap> make_pending(std::string path, std::uint32_t capacity, std::uint32_t rate);

  // Queues the capture for the writer thread, which writes it (when it holds
  // a frame) and frees it. Takes no lock, allocates and frees nothing: the
  // audio thread may call it.
  void hand_off(std::unique_ptr<PendingTap> tap);

  // Waits until every capture handed off before the call is written.
  void wait_until_written();

 private:
  void writer_loop();
  // Writes and frees every capture queued now, in hand-off order.
  void write_queued();

  mutable std::shared_mutex setting_lock_;
  std::optional<PlaybackTapSetting> setting_;
  std::once_flag env_once_;

  // Captures handed off and not yet taken by the writer (a lock-free stack),
  // the count handed off, the count finished, and the writer's wake-ups.
  std::atomic<PendingTap*> pending_{nullptr};
  std::atomic<std::uint32_t> handed_{0};
  std::atomic<std::uint32_t> finished_{0};
  std::atomic<std::uint32_t> wakes_{0};
  std::atomic<bool> stopping_{false};
  std::once_flag writer_once_;
  std::thread writer_;
};

// Writes `frames` interleaved stereo frames as a two-channel 32-bit float WAV
// file (written beside the path and renamed over it; permissions 0666) and prints "tap: wrote {} frames to {} (sr={})"
// to standard error. Nothing happens for zero frames; failures are ignored.
void write_playback_tap(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate);

}  // namespace velmora
