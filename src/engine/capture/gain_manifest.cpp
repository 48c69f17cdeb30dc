/*
 * Measures clips into a JSON manifest of gains, and turns such a file back into the map of gains
 * in use. On the way out, sources are loaded and measured within a window, the entries are
 * gathered in memory, and one job on the write pool replaces the target file. On the way in, one
 * pool job reads and parses the file and builds the new map, so that the lock on the shared map is
 * held just for a swap.
 */
#include "engine/capture/gain_manifest.hpp"

#include <cmath>

#include "base/float_text.hpp"
#include "base/replace_file.hpp"
#include "engine/capture/analysis.hpp"
#include "engine/capture/clip_levels.hpp"
#include "engine/capture/loudness.hpp"
#include "engine/capture/windowed_jobs.hpp"
#include "engine/loading/vwav/vwav.hpp"  // read_whole_file
#include "engine/protocol/command_writer.hpp"

namespace velmora {

namespace {

// Infinities and not-a-number become absent, since JSON has no number for them.
std::optional<float> finite(float v) { return std::isfinite(v) ? std::optional<float>(v) : std::nullopt; }

std::string number_or_null(const std::optional<float>& v) {
  return v && std::isfinite(*v) ? json_float32_text(*v) : "null";
}

// Measures on a pool thread. `source` points into the frame of measure_source, which is suspended
// meanwhile; the clip handle is dropped right after measuring, so the job does not hold the
// samples longer than it needs them.
struct MeasureEntryJob {
  const std::string* source;
  ClipHandle clip;
  float target;
  GainManifestEntry operator()() {
    GainManifestEntry e = measure_manifest_entry(*source, *clip, target);
    clip.reset();
    return e;
  }
};

// The entry of one source, or the reply of its failed load.
asio::awaitable<Result<GainManifestEntry>> measure_source(ClipSource& clips, std::string source, float target) {
  std::string load_text = source;
  auto loaded = co_await load_usable_clip(clips, std::move(load_text));
  if (!loaded) co_return err("Error analyzing '" + source + "': " + loaded.error());
  MeasureEntryJob job{&source, std::move(*loaded), target};
  GainManifestEntry entry = co_await run_blocking(clips.pool(), std::move(job));
  co_return entry;
}

// Plain pointers suffice because cmd_gain_manifest keeps the entries and the path in its frame
// while it awaits the job. The text is built on the pool thread as well.
struct WriteManifestJob {
  const std::vector<GainManifestEntry>* entries;
  const std::string* path;
  Result<void> operator()() const { return replace_file_contents(*path, gain_manifest_text(*entries)); }
};

struct ReadManifestJob {
  const std::string* path;
  // The new map, or the reply of the failure.
  Result<GainManifestMap> operator()() const {
    auto bytes = read_whole_file(*path);
    if (!bytes) return err("Error reading manifest: " + bytes.error());
    // The view borrows `bytes`, which must stay alive until parsing is over.
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    auto entries = parse_gain_manifest(text);
    if (!entries) return err("Error parsing manifest: " + entries.error());
    return gain_manifest_map(*entries);
  }
};

}  // namespace

GainManifestEntry measure_manifest_entry(const std::string& source, const DecodedAudio& clip, float target) {
  const ClipLevels l = clip_levels(clip.samples);
  GainManifestEntry e;
  e.file = source;
  e.peak_db = finite(l.peak_db);
  e.rms_db = finite(l.rms_db);
  const auto lufs = integrated_loudness(clip.samples, clip.channels, clip.sample_rate);
  e.lufs = lufs ? finite(*lufs) : std::nullopt;
  // With a target of -14, a loudness of -20 gives a gain of 6; without a loudness, an RMS level of
  // -18 gives 4. For a silent clip without a loudness the difference is infinite, so the gain is
  // absent, written as null and later left out of the map.
  e.gain_db = finite(lufs ? target - *lufs : target - l.rms_db);
  return e;
}

std::string gain_manifest_text(const std::vector<GainManifestEntry>& entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const GainManifestEntry& e = entries[i];
    // The comma goes before each entry but the first, so none trails the last one; an empty list
    // comes out as [].
    out += i ? ",\n  {\n" : "\n  {\n";
    out += "    \"file\": ";
    write_json_string(out, e.file);
    out += ",\n    \"gain_db\": " + number_or_null(e.gain_db);
    out += ",\n    \"peak_db\": " + number_or_null(e.peak_db);
    out += ",\n    \"rms_db\": " + number_or_null(e.rms_db);
    out += ",\n    \"lufs\": " + number_or_null(e.lufs);
    out += "\n  }";
  }
  out += entries.empty() ? "]" : "\n]";
  return out;
}

GainManifestMap gain_manifest_map(const std::vector<GainManifestEntry>& entries) {
  GainManifestMap m;
  for (const auto& e : entries)
    if (e.gain_db) m.insert_or_assign(e.file, *e.gain_db);
  return m;
}

asio::awaitable<std::string> cmd_gain_manifest(std::string pattern, std::string to_file,
                                               std::optional<float> lufs_target, ClipSource& clips) {
  if (pattern.empty() || to_file.empty()) co_return "Error: gain_manifest requires <pattern> and <out.json>";
  Result<std::vector<std::string>> found = clips.resolve_all(pattern);
  if (!found) co_return found.error();
  std::vector<std::string> sources = std::move(found.value());
  if (sources.empty()) co_return "Error: no files or bank sounds match pattern '" + pattern + "'";
  // Repeated matches would otherwise be loaded and listed more than once.
  sources = sorted_unique(std::move(sources));
  const float target = lufs_target.value_or(kDefaultManifestTarget);
  // The job borrows `sources` from this frame, so the list has to stay as it is until run_windowed
  // returns.
  WindowedJob<Result<GainManifestEntry>> job = [&clips, &sources, target](std::size_t i) {
    return measure_source(clips, sources[i], target);
  };
  std::vector<Result<GainManifestEntry>> measured =
      co_await run_windowed<Result<GainManifestEntry>>(sources.size(), kMeasureWindow, job);
  std::vector<GainManifestEntry> entries;
  entries.reserve(measured.size());
  for (auto& m : measured) {
    // Unlike the analysis report, one failed source refuses the whole request: its error becomes
    // the reply and no file is written.
    if (!m) co_return m.error();
    entries.push_back(std::move(*m));
  }
  WriteManifestJob write{&entries, &to_file};
  Result<void> written = co_await run_blocking(clips.write_pool(), std::move(write));
  if (!written) co_return write_failure_reply("Error writing manifest: ", written.error());
  co_return "OK: wrote " + std::to_string(entries.size()) + " entries to gain manifest '" + to_file + "'";
}

asio::awaitable<std::string> cmd_apply_gain_manifest(std::string path, RwCell<GainManifestMap>& applied,
                                                     BlockingPool& pool) {
  if (path.empty()) co_return "Error: apply_gain_manifest requires a file";
  ReadManifestJob job{&path};
  Result<GainManifestMap> fresh = co_await run_blocking(pool, std::move(job));
  if (!fresh) co_return fresh.error();
  GainManifestMap map = std::move(*fresh);
  // Counted before the swap, after which `map` holds the previously installed gains. Repeated
  // files count once and entries without a gain not at all, so this can be lower than the number
  // of entries in the file.
  const std::size_t count = map.size();
  applied.write([&](GainManifestMap& m) { m.swap(map); });  // the old map goes after the lock
  co_return "OK: applied gain manifest with " + std::to_string(count) + " entries";
}

}  // namespace velmora
