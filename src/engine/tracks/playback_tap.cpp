/*
 * Writes captured playback to WAV files on a thread of its own. A source gets its tap from the
 * explicit setting or, once, from the environment; a filled buffer is pushed onto a lock-free
 * stack, and the writer thread drains it. Wrapping counters of hand-offs, finished taps and
 * wake-ups let threads wait without a lock.
 */
#include "engine/tracks/playback_tap.hpp"

#include <cstdio>
#include <cstdlib>

#include "base/reversed_list.hpp"
#include "base/text.hpp"
#include "base/wav_writer.hpp"

namespace velmora {

PlaybackTapState::~PlaybackTapState() {
  if (writer_.joinable()) {
    // The flag is set before the wake-up count moves, so a writer woken by the count sees it.
    stopping_.store(true, std::memory_order_release);
    wakes_.fetch_add(1, std::memory_order_acq_rel);
    wakes_.notify_one();
    writer_.join();
  }
  write_queued();
}

void PlaybackTapState::write_queued() {
  // The stack holds the newest first: write in hand-off order.
  PendingTap* ordered = reversed_list(pending_.exchange(nullptr, std::memory_order_acq_rel));
  while (ordered) {
    std::unique_ptr<PendingTap> tap(ordered);
    ordered = ordered->next;
    if (tap->frames > 0) write_playback_tap(tap->path, tap->lr.data(), tap->frames, tap->rate);
    tap.reset();
    // Empty taps and failed writes count too, or wait_until_written would never reach its target.
    finished_.fetch_add(1, std::memory_order_acq_rel);
    finished_.notify_all();
  }
}

void PlaybackTapState::writer_loop() {
  for (;;) {
    // Read before draining: a tap handed off after the drain changes the count, so the wait below
    // returns at once.
    const std::uint32_t seen = wakes_.load(std::memory_order_acquire);
    write_queued();
    if (stopping_.load(std::memory_order_acquire)) {
      // Picks up taps pushed between the drain above and the stop check.
      write_queued();
      return;
    }
    wakes_.wait(seen, std::memory_order_acquire);
  }
}

std::unique_ptr<PendingTap> PlaybackTapState::make_pending(std::string path, std::uint32_t capacity,
                                                           std::uint32_t rate) {
  std::call_once(writer_once_, [this] { writer_ = std::thread([this] { writer_loop(); }); });
  auto tap = std::make_unique<PendingTap>();
  tap->path = std::move(path);
  // Two floats per frame; widening before the multiplication keeps a large capacity from
  // overflowing 32 bits.
  tap->lr.assign(static_cast<std::size_t>(capacity) * 2, 0.0f);
  tap->rate = rate;
  return tap;
}

void PlaybackTapState::hand_off(std::unique_ptr<PendingTap> tap) {
  PendingTap* node = tap.release();
  node->next = pending_.load(std::memory_order_relaxed);
  // A failed exchange puts the current head into node->next, so the retry needs no other step.
  while (!pending_.compare_exchange_weak(node->next, node, std::memory_order_release, std::memory_order_relaxed)) {
  }
  handed_.fetch_add(1, std::memory_order_acq_rel);
  wakes_.fetch_add(1, std::memory_order_acq_rel);
  wakes_.notify_one();
}

void PlaybackTapState::wait_until_written() {
  const std::uint32_t target = handed_.load(std::memory_order_acquire);
  for (;;) {
    const std::uint32_t done = finished_.load(std::memory_order_acquire);
    // The signed difference survives wrap-around: with target 2 and done 0xFFFFFFFF it is -3, so
    // three taps are still awaited.
    if (static_cast<std::int32_t>(done - target) >= 0) return;
    finished_.wait(done, std::memory_order_acquire);
  }
}

void PlaybackTapState::set(std::optional<PlaybackTapSetting> setting) {
  std::unique_lock lk(setting_lock_);
  setting_ = std::move(setting);
}

std::optional<PlaybackTapSetting> PlaybackTapState::setting() const {
  std::shared_lock lk(setting_lock_);
  return setting_;
}

// Unusable text gives the default rather than an error: "+48" is 48, "12a" is the default and "0"
// becomes 1. Numbers that fit 64 bits but exceed kTapMaxFrames are capped.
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

std::optional<PlaybackTapSetting> PlaybackTapState::take_env() {
  const char* path = std::getenv("VELMORA_TAP_PLAYBACK");
  if (!path || !is_valid_utf8(path)) return std::nullopt;
  std::optional<PlaybackTapSetting> out;
  // Only the first caller with a valid path gets the environment's tap; an absent or invalid path
  // returns earlier and does not use up the one chance.
  std::call_once(env_once_, [&] {
    out = PlaybackTapSetting{path, parse_tap_frames(std::getenv("VELMORA_TAP_FRAMES"))};
  });
  return out;
}

std::optional<SourceTap> PlaybackTapState::for_new_source() {
  std::optional<PlaybackTapSetting> s = setting();
  // An explicit setting wins and leaves the environment's single use untouched; the limits apply
  // to this copy, not to the stored setting.
  if (s) {
    if (s->frames < 1) s->frames = 1;
    if (s->frames > kTapMaxFrames) s->frames = kTapMaxFrames;
  } else {
    s = take_env();
  }
  if (!s) return std::nullopt;
  return tap(std::move(*s));
}

void write_playback_tap(const std::string& path, const float* lr, std::size_t frames, std::uint32_t rate) {
  if (frames == 0) return;
  // Whole or not at all, so taps of one path never interleave; created with
  // 0666 before the umask, as every file the engine writes.
  if (!write_float_wav(path, lr, frames, rate).ok()) return;
  std::fprintf(stderr, "tap: wrote %zu frames to %s (sr=%u)\n", frames, path.c_str(), rate);
}

}  // namespace velmora
