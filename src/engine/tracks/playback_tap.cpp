#include "engine/tracks/playback_tap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/replace_file.hpp"
#include "base/wav_writer.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {
std::shared_mutex g_tap_lock;
std::optional<PlaybackTapSetting> g_tap;
std::once_flag g_env_once;
}  // namespace

void set_playback_tap(std::optional<PlaybackTapSetting> setting) {
  std::unique_lock lk(g_tap_lock);
  g_tap = std::move(setting);
}

std::optional<PlaybackTapSetting> playback_tap_setting() {
  std::shared_lock lk(g_tap_lock);
  return g_tap;
}

std::uint32_t parse_tap_frames(const char* text) {
  if (!text) return kTapDefaultFrames;
  std::string_view t(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kTapDefaultFrames;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kTapDefaultFrames;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return kTapDefaultFrames;  // does not fit 64 bits
    v = v * 10 + d;
  }
  if (v == 0) v = 1;
  return static_cast<std::uint32_t>(v > kTapMaxFrames ? kTapMaxFrames : v);
}

std::optional<PlaybackTapSetting> take_env_playback_tap() {
  const char* path = std::getenv("VELMORA_TAP_PLAYBACK");
  if (!path || !is_valid_utf8(path)) return std::nullopt;
  std::optional<PlaybackTapSetting> out;
  std::call_once(g_env_once, [&] { out = PlaybackTapSetting{path, parse_tap_frames(std::getenv("VELMORA_TAP_FRAMES"))}; });
  return out;
}

std::optional<PlaybackTapSetting> playback_tap_for_new_source() {
  if (auto s = playback_tap_setting()) {
    if (s->frames < 1) s->frames = 1;
    if (s->frames > kTapMaxFrames) s->frames = kTapMaxFrames;
    return s;
  }
  return take_env_playback_tap();
}

namespace {

// The whole file under a temporary name beside the target, renamed over it
// once complete, so taps of one path never interleave.
Result<void> write_tap_file(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate) {
  const WavSpec spec{2, rate, 32, WavSampleKind::Float, WavHeader::Plain};
  auto file = ReplacingFile::open(path);
  if (!file) return Err{file.error()};
  auto w = WavWriter::on_descriptor(file->fd(), spec, frames);
  if (!w) return Err{w.error()};
  if (auto r = w->write_floats(lr, 2 * frames); !r) return r;
  if (auto r = w->finalize(); !r) return r;
  return file->commit();
}

}  // namespace

void write_playback_tap(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate) {
  if (frames == 0) return;
  if (!write_tap_file(path, lr, frames, rate).ok()) return;
  // Readable and writable by everyone, whatever the engine's umask.
  ::chmod(path.c_str(), 0666);
  std::fprintf(stderr, "tap: wrote %zu frames to %s (sr=%u)\n", frames, path.c_str(), rate);
}

}  // namespace velmora
