/*
 * Turns a file pattern into a text report: the pattern is resolved, the matches are sorted,
 * stripped of repeats and cut to the limit, and then a window of coroutines loads each clip and
 * measures it on the blocking pool. A source that fails to load yields an error line in place of
 * its measurements, so one bad file does not cost the others their lines. Both commands share this
 * path and differ in the AnalysisKind they pass.
 */
#include "engine/capture/analysis.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "base/float_text.hpp"
#include "engine/capture/clip_levels.hpp"
#include "engine/capture/loudness.hpp"
#include "engine/capture/windowed_jobs.hpp"

namespace velmora {

namespace {

std::string fixed(double v, int decimals) { return fixed_decimal_text(v, decimals); }

// Two decimals; "-inf" for a silent level.
std::string level_text(float db) { return fixed_decimal_text(db, 2); }

const char* line_prefix(AnalysisKind kind) { return kind == AnalysisKind::Levels ? "analysis: " : "analysis+: "; }

// Runs on a pool thread. `source` borrows the string in the frame of analyse_source, which stays
// suspended until the job is done; the job owns its clip handle and drops it as soon as the line
// exists.
struct MeasureJob {
  AnalysisKind kind;
  const std::string* source;
  ClipHandle clip;
  std::string operator()() {
    std::string line = analysis_line(kind, *source, *clip);
    clip.reset();
    return line;
  }
};

// The line of one source: its measurements or its load error.
asio::awaitable<std::string> analyse_source(AnalysisKind kind, ClipSource& clips, std::string source) {
  // The load consumes its argument, and the name is needed afterwards for either kind of line.
  std::string load_text = source;
  auto loaded = co_await load_usable_clip(clips, std::move(load_text));
  if (!loaded) co_return std::string(line_prefix(kind)) + "file='" + source + "' error=" + loaded.error();
  MeasureJob job{kind, &source, std::move(*loaded)};
  std::string line = co_await run_blocking(clips.pool(), std::move(job));
  co_return line;
}

}  // namespace

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  // std::unique only drops equal neighbours, so the sort has to come first.
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

std::optional<std::size_t> analysis_file_limit(AnalysisKind kind, std::optional<std::size_t> limit) {
  if (!limit) return std::nullopt;
  // A limit of 0 gives 1, and 100 gives 64 for levels or 32 for loudness.
  return std::clamp<std::size_t>(*limit, 1, kind == AnalysisKind::Levels ? 64 : 32);
}

std::string analysis_line(AnalysisKind kind, const std::string& source, const DecodedAudio& clip) {
  const ClipLevels l = clip_levels(clip.samples);
  std::string line = std::string(line_prefix(kind)) + "file='" + source +
                     "' dur=" + fixed(clip_duration(clip.samples.size(), clip.channels, clip.sample_rate), 3) +
                     "s ch=" + std::to_string(clip.channels) + " sr=" + std::to_string(clip.sample_rate) +
                     " peak_db=" + level_text(l.peak_db) + " rms_db=" + level_text(l.rms_db) +
                     " crest_db=" + fixed(l.crest_db, 2);
  if (kind == AnalysisKind::Levels) {
    // An RMS level of -20 dB gives a gain of 6.00; a silent clip has a level of -inf and gets 0.00
    // rather than an infinite gain.
    const float gain = std::isfinite(l.rms_db) ? -14.0f - l.rms_db : 0.0f;
    return line + " gain_to_target_db=" + fixed(gain, 2) + " (target " + fixed(-14.0, 1) + " LUFS-ish)";
  }
  // Either figure may be absent, and the line then shows n/a in its place.
  const auto lufs = integrated_loudness(clip.samples, clip.channels, clip.sample_rate);
  const auto bpm = estimate_tempo(clip.samples, clip.channels, clip.sample_rate);
  return line + " lufs=" + (lufs ? level_text(*lufs) : "n/a") + " bpm=" + (bpm ? fixed(*bpm, 1) : "n/a");
}

asio::awaitable<std::string> cmd_analysis(AnalysisKind kind, std::string pattern, std::optional<std::size_t> limit,
                                          ClipSource& clips) {
  if (pattern.empty())
    co_return kind == AnalysisKind::Levels ? "Error: analyze requires a file or pattern"
                                           : "Error: analyze_loudness requires a file or pattern";
  Result<std::vector<std::string>> found = clips.resolve_all(pattern);
  if (!found) co_return found.error();
  std::vector<std::string> sources = std::move(found.value());
  if (sources.empty()) co_return "Error: no files or bank sounds match pattern '" + pattern + "'";
  sources = sorted_unique(std::move(sources));
  // Cutting after the sort makes the kept files the first by name, whatever order the resolver
  // returned.
  if (auto n = analysis_file_limit(kind, limit); n && sources.size() > *n) sources.resize(*n);

  // The job refers to `sources` and `clips` from this frame, so the list must not change until
  // run_windowed has finished.
  WindowedJob<std::string> job = [kind, &clips, &sources](std::size_t i) {
    return analyse_source(kind, clips, sources[i]);
  };
  std::vector<std::string> lines = co_await run_windowed<std::string>(sources.size(), kMeasureWindow, job);
  std::string reply;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) reply += '\n';
    reply += lines[i];
  }
  co_return reply;
}

asio::awaitable<std::string> cmd_analyze(std::string pattern, std::optional<std::size_t> limit, ClipSource& clips) {
  std::string reply = co_await cmd_analysis(AnalysisKind::Levels, std::move(pattern), limit, clips);
  co_return reply;
}

asio::awaitable<std::string> cmd_analyze_loudness(std::string pattern, std::optional<std::size_t> limit,
                                                  ClipSource& clips) {
  std::string reply = co_await cmd_analysis(AnalysisKind::Loudness, std::move(pattern), limit, clips);
  co_return reply;
}

}  // namespace velmora
