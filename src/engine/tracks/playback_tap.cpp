#include "engine/tracks/playback_tap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "base/text.hpp"

namespace velmora {

namespace {
std::shared_mutex g_tap_lock;
std::optional<PlaybackTapSetting> g_tap;
std::once_flag g_env_once;

void put_u16(std::string& b, std::uint16_t v) {
  b.push_back(static_cast<char>(v & 0xff));
  b.push_back(static_cast<char>(v >> 8));
}
void put_u32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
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
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xffffffffull) return kTapDefaultFrames;  // overflows its 32-bit count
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

void write_playback_tap(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate) {
  if (frames == 0) return;
  const std::uint64_t data_bytes = static_cast<std::uint64_t>(frames) * 8;
  if (data_bytes > 0xffffffffull - 36) return;
  std::string h;
  h.reserve(44);
  h += "RIFF";
  put_u32(h, static_cast<std::uint32_t>(36 + data_bytes));
  h += "WAVEfmt ";
  put_u32(h, 16);
  put_u16(h, 3);  // IEEE float
  put_u16(h, 2);
  put_u32(h, rate);
  put_u32(h, rate * 8);
  put_u16(h, 8);
  put_u16(h, 32);
  h += "data";
  put_u32(h, static_cast<std::uint32_t>(data_bytes));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ::fchmod(fd, 0666);
  auto write_all = [fd](const char* p, std::size_t n) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  };
  const bool ok = write_all(h.data(), h.size()) &&
                  write_all(reinterpret_cast<const char*>(lr), static_cast<std::size_t>(data_bytes));
  ::close(fd);
  if (ok) std::fprintf(stderr, "tap: wrote %zu frames to %s (sr=%u)\n", frames, path.c_str(), rate);
}

}  // namespace velmora
