#pragma once
// The playback tap: captures the first frames a track source produces and
// writes them to a WAV file when the source is dropped.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct PlaybackTapSetting {
  std::string path;
  std::uint32_t frames = 96000;
};

inline constexpr std::uint32_t kTapMaxFrames = 1000000;
inline constexpr std::uint32_t kTapDefaultFrames = 96000;
inline constexpr const char* kTapDefaultPath = "/tmp/playback_tap.wav";

// The process-wide setting of the tap command (absent at start).
void set_playback_tap(std::optional<PlaybackTapSetting> setting);
std::optional<PlaybackTapSetting> playback_tap_setting();

// VELMORA_TAP_FRAMES: decimal digits with an optional '+' that fit 64 bits;
// absent, empty, malformed or overflowing text gives 96000; 0 becomes 1; at
// most 1,000,000.
std::uint32_t parse_tap_frames(const char* text);

// The one-time tap of VELMORA_TAP_PLAYBACK: the first call while it is set
// takes it; later calls get nothing.
std::optional<PlaybackTapSetting> take_env_playback_tap();

// The tap a new track source gets: the command's setting, else the one-time
// environment tap, else none.
std::optional<PlaybackTapSetting> playback_tap_for_new_source();

// A source's capture on its way to the tap file: built with the source (off
// the audio thread) and handed to the tap writer whole when it is dropped.
struct PendingTap {
  std::string path;
  std::vector<float> lr;  // capacity x 2
  std::size_t frames = 0;  // captured
  std::uint32_t rate = 0;
  PendingTap* next = nullptr;
};

// A capture of `capacity` frames for `path`; starts the tap writer thread the
// first time.
std::unique_ptr<PendingTap> make_pending_tap(std::string path, std::uint32_t capacity, std::uint32_t rate);

// Queues the capture for the writer thread, which writes it (when it holds a
// frame) and frees it. Takes no lock, allocates and frees nothing: the audio
// thread may call it.
void hand_off_playback_tap(std::unique_ptr<PendingTap> tap);

// Waits until every capture handed off before the call is written.
void wait_for_playback_taps();

// Writes `frames` interleaved stereo frames as a two-channel 32-bit float WAV
// file (written beside the path and renamed over it; permissions 0666) and prints "tap: wrote {} frames to {} (sr={})" to
// standard error. Nothing happens for zero frames; failures are ignored.
void write_playback_tap(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate);

}  // namespace velmora
