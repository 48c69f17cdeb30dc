/*
 * Builds the line of text that shows one track in the track list, and the short file name inside
 * it. The parts are appended in a fixed order, and an optional part adds nothing when its value is
 * absent. The track is only read, one cell at a time, so a line can mix values from slightly
 * different moments.
 */
#include "engine/tracks/status_line.hpp"

#include <chrono>

#include "base/float_text.hpp"
#include "base/text.hpp"

namespace velmora {

std::string display_file_name(const std::string& file) {
  std::string_view v(file);
  while (v.size() > 1 && v.back() == '/') v.remove_suffix(1);
  const auto slash = v.rfind('/');
  std::string_view last = slash == std::string_view::npos ? v : v.substr(slash + 1);
  // "/" leaves an empty last part and "a/.." leaves "..", so both are shown whole, while
  // "sounds/rain.ogg/" gives "rain.ogg".
  if (last.empty() || last == ".." || last == ".") last = file;
  return utf8_lossy(last);
}

std::string track_status_line(const std::string& name, const Track& t) {
  return track_status_line(name, t, std::chrono::steady_clock::now());
}

std::string track_status_line(const std::string& name, const Track& t, Instant now) {
  std::string line = name + ": file=" + display_file_name(t.play.file) +
                     " vol=" + fixed_decimal_text(t.volume->get() * t.file_gain->get(), 2) +
                     " pan=" + fixed_decimal_text(t.pan->load(std::memory_order_relaxed), 2) +
                     " loop=" + (t.looping ? "true" : "false");
  const auto deadline = t.deadline->get();
  const auto paused = t.paused_at->get();
  if (deadline) {
    // For a paused track the time left is measured from the pause, so the figure stands still.
    const Instant ref = paused ? *paused : now;
    if (ref < *deadline) {
      // Whole seconds and the remainder are converted apart: 2500000000 ns gives 2 + 0.5, shown as
      // "2.5s".
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - ref).count();
      const float secs = static_cast<float>(left / 1000000000) + static_cast<float>(left % 1000000000) / 1e9f;
      if (secs > 0.0f) line += " duration=" + fixed_decimal_text(secs, 1) + "s";
    }
  }
  if (t.auto_repeat->get()) line += " (auto-repeat)";
  if (paused) line += " (paused)";
  if (ends_with_ascii_ci(t.play.file, ".vwav")) line += " vwav";
  if (t.metadata) {
    const VwavMetadata& m = *t.metadata;
    std::string items;
    auto add = [&](std::string item) {
      if (!items.empty()) items += ' ';
      items += item;
    };
    if (m.gain_db) add("gain_db=" + fixed_decimal_text(*m.gain_db, 2));
    if (m.bpm) add("bpm=" + fixed_decimal_text(*m.bpm, 1));
    if (m.key) add("key=" + *m.key);
    if (m.loop_start) add("loop_start=" + std::to_string(*m.loop_start));
    if (m.loop_end) add("loop_end=" + std::to_string(*m.loop_end));
    if (m.preset) add("preset=" + *m.preset);
    if (m.bus) add("bus=" + *m.bus);
    if (!items.empty()) line += " [" + items + "]";
  }
  return line;
}

}  // namespace velmora
