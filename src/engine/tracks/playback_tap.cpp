#include "engine/tracks/playback_tap.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "base/wav_writer.hpp"
#include "base/text.hpp"

namespace velmora {

namespace {
std::shared_mutex g_tap_lock;
std::optional<PlaybackTapSetting> g_tap;
std::once_flag g_env_once;

// Captures handed off and not yet taken by the writer (a lock-free stack),
// the count handed off and the count finished.
std::atomic<PendingTap*> g_pending{nullptr};
std::atomic<std::uint32_t> g_handed{0};
std::atomic<std::uint32_t> g_finished{0};
std::once_flag g_writer_once;

void write_pending(std::unique_ptr<PendingTap> tap) {
  if (tap->frames > 0) write_playback_tap(tap->path, tap->lr.data(), tap->frames, tap->rate);
}

[[noreturn]] void tap_writer() {
  for (;;) {
    const std::uint32_t seen = g_handed.load(std::memory_order_acquire);
    PendingTap* list = g_pending.exchange(nullptr, std::memory_order_acq_rel);
    // The stack holds the newest first: write in hand-off order.
    PendingTap* ordered = nullptr;
    while (list) {
      PendingTap* next = list->next;
      list->next = ordered;
      ordered = list;
      list = next;
    }
    while (ordered) {
      std::unique_ptr<PendingTap> tap(ordered);
      ordered = ordered->next;
      write_pending(std::move(tap));
      g_finished.fetch_add(1, std::memory_order_acq_rel);
      g_finished.notify_all();
    }
    g_handed.wait(seen, std::memory_order_acquire);
  }
}

}  // namespace

std::unique_ptr<PendingTap> make_pending_tap(std::string path, std::uint32_t capacity, std::uint32_t rate) {
  std::call_once(g_writer_once, [] { std::thread(tap_writer).detach(); });
  auto tap = std::make_unique<PendingTap>();
  tap->path = std::move(path);
  tap->lr.assign(static_cast<std::size_t>(capacity) * 2, 0.0f);
  tap->rate = rate;
  return tap;
}

void hand_off_playback_tap(std::unique_ptr<PendingTap> tap) {
  PendingTap* node = tap.release();
  node->next = g_pending.load(std::memory_order_relaxed);
  while (!g_pending.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
  g_handed.fetch_add(1, std::memory_order_acq_rel);
  g_handed.notify_one();
}

void wait_for_playback_taps() {
  const std::uint32_t target = g_handed.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t done = g_finished.load(std::memory_order_acquire);
    if (static_cast<std::int32_t>(done - target) >= 0) return;
    g_finished.wait(done, std::memory_order_acquire);
  }
}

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

void write_playback_tap(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate) {
  if (frames == 0) return;
  // Whole or not at all, so taps of one path never interleave; created with
  // 0666 before the umask, as every file the engine writes.
  if (!write_float_wav(path, lr, frames, rate).ok()) return;
  std::fprintf(stderr, "tap: wrote %zu frames to %s (sr=%u)\n", frames, path.c_str(), rate);
}

}  // namespace velmora
