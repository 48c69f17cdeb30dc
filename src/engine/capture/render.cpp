/*
 * Turns a render request into stereo WAV files: optional stems, one for each entry, and an
 * optional mix. `cmd_render` reads and resolves the entries, loads each distinct file once, and
 * turns every entry into a span of its clip with two gains. `RenderOutput` then runs on the write
 * pool, where it writes the stems first and the mix after them. Samples are pulled through a
 * `FrameSource` in blocks, so spans are mixed only as the writer asks for them, except where the
 * whole mix is held to measure it. Errors travel back as the reply text.
 */
#include "engine/capture/render.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <string_view>
#include <unordered_map>

#include "base/memory_budget.hpp"
#include "base/replace_file.hpp"
#include "base/request_limits.hpp"
#include "base/wav_writer.hpp"
#include "engine/capture/loudness.hpp"
#include "engine/capture/windowed_jobs.hpp"

namespace velmora {

namespace {

// Accepts integer and floating JSON numbers alike, by way of double; a string such as "0.5" counts
// as absent, and the caller then applies its default.
std::optional<float> number_at(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

// Frames made and written at a time.
constexpr std::size_t kMixBlockFrames = 4096;

// The frames a render writes, checked against the 32-bit WAV sizes before
// any file is made.
Result<void> check_render_size(std::size_t frames, std::uint16_t bit_depth) {
  if (!wav_frames_fit(render_wav_spec(2, 48000, bit_depth), frames)) return err(kWavTooLarge);
  return {};
}

}  // namespace

// The numbered name is set before the type check, so even an item that is not an object has a
// name. Such an item leaves `file` empty, which `cmd_render` reports as a missing file.
RenderEntry read_render_entry(const nlohmann::json& item, std::size_t index) {
  RenderEntry e;
  e.name = "track_" + std::to_string(index);
  if (!item.is_object()) return e;
  if (auto it = item.find("name"); it != item.end() && it->is_string()) e.name = it->get<std::string>();
  if (auto it = item.find("file"); it != item.end() && it->is_string()) e.file = it->get<std::string>();
  e.volume = number_at(item, "volume").value_or(1.0f);
  e.pan = number_at(item, "pan").value_or(0.0f);
  e.start_at = number_at(item, "start_at").value_or(0.0f);
  // A `duration` of another type means no limit; `play_duration` is read
  // only when `duration` is missing altogether.
  if (item.contains("duration"))
    e.duration = number_at(item, "duration");
  else
    e.duration = number_at(item, "play_duration");
  return e;
}

// For example, 0.5 seconds at 44100 gives 22050 frames.
std::uint64_t render_frame_count(float seconds, std::uint32_t rate) {
  const float product = std::round(seconds * static_cast<float>(rate));
  // Written as a negated comparison so that not-a-number also gives 0; a plain `product <= 0`
  // would let it through to the cast.
  if (!(product > 0.0f)) return 0;
  // The constant is 2^64, the first float too large for the result type; casting it or anything
  // above it would be undefined.
  if (product >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

// Cuts the entry's region to what the clip holds, so that later reads need only compare against
// `frames`. A null clip or one without channels gives an empty span with no clip.
RenderSpan render_span(ClipHandle clip, const RenderEntry& entry) {
  RenderSpan span;
  const std::size_t ch = clip ? clip->channels : 0;
  if (ch == 0) return span;
  const std::size_t total = clip->samples.size() / ch;  // whole frames only
  // The start is capped at the clip's length, which keeps the subtraction below from wrapping. In
  // a clip of 1000 frames, a start at frame 1200 gives `first` 1000 and `frames` 0.
  if (entry.start_at > 0.0f)
    span.first =
        static_cast<std::size_t>(std::min<std::uint64_t>(render_frame_count(entry.start_at, clip->sample_rate), total));
  span.frames = total - span.first;
  // The duration can only shorten the span: with 600 frames left, a duration of 900 frames still
  // gives 600. A zero or negative duration gives 0 frames, unlike an absent one, which plays to
  // the end.
  if (entry.duration)
    span.frames = static_cast<std::size_t>(
        std::min<std::uint64_t>(span.frames, render_frame_count(*entry.duration, clip->sample_rate)));
  const float p = std::clamp(entry.pan, -1.0f, 1.0f);
  // Pan -1 gives an angle of 0, so the left gain is the full volume and the right gain 0. Pan 0
  // gives π/4, so both sides get about 0.707 of the volume and the summed power stays the same
  // across the pan range.
  const float theta = (p + 1.0f) * std::numbers::pi_v<float> / 4.0f;
  span.left_gain = entry.volume * std::cos(theta);
  span.right_gain = entry.volume * std::sin(theta);
  // Moved last, because the lines above still read the clip's rate and sample count.
  span.clip = std::move(clip);
  return span;
}

// Adds to what `lr` already holds, so the caller must clear the buffer before the first span.
void add_span_frames(const RenderSpan& span, std::size_t from, std::size_t n, float* lr) {
  // This return guards the subtraction below from wrapping, and keeps an empty span, whose clip
  // may be null, from being dereferenced.
  if (from >= span.frames) return;
  n = std::min(n, span.frames - from);
  const std::size_t ch = span.clip->channels;
  // Both offsets count clip frames, so they are added before scaling by the channel count. With
  // `first` 100, `from` 4096 and two channels, reading starts at sample 8392.
  const float* in = span.clip->samples.data() + (span.first + from) * ch;
  const float gl = span.left_gain, gr = span.right_gain;
  if (ch == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      lr[2 * i] += in[i] * gl;
      lr[2 * i + 1] += in[i] * gr;
    }
  } else if (ch == 2) {
    for (std::size_t i = 0; i < n; ++i) {
      lr[2 * i] += in[2 * i] * gl;
      lr[2 * i + 1] += in[2 * i + 1] * gr;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      lr[2 * i] += in[i * ch] * gl;
      lr[2 * i + 1] += in[i * ch + 1] * gr;
    }
  }
}

std::size_t mix_length(const std::vector<RenderSpan>& spans) {
  std::size_t len = 0;
  for (const auto& s : spans) len = std::max(len, s.frames);
  return len;
}

// Spans shorter than the longest add nothing past their end, so the cleared zeros stand as silence
// there.
void mix_frames(const std::vector<RenderSpan>& spans, std::size_t from, std::size_t n, float* lr) {
  std::fill(lr, lr + 2 * n, 0.0f);
  for (const auto& s : spans) add_span_frames(s, from, n, lr);
}

// Mixes the spans once just to measure them, reusing one block, so the memory needed does not grow
// with the length of the mix.
float mix_peak(const std::vector<RenderSpan>& spans) {
  const std::size_t len = mix_length(spans);
  std::vector<float> block(2 * kMixBlockFrames);
  float peak = 0.0f;
  for (std::size_t from = 0; from < len; from += kMixBlockFrames) {
    const std::size_t n = std::min(kMixBlockFrames, len - from);
    mix_frames(spans, from, n, block.data());
    for (std::size_t i = 0; i < 2 * n; ++i) peak = std::max(peak, std::fabs(block[i]));  // not-a-number never wins
  }
  return peak;
}

// Without a value the caller leaves the mix at its own level; a silent mix, which measures
// negative infinity, ends that way.
std::optional<float> loudness_gain(std::span<const float> mix, std::uint32_t rate, float target) {
  if (!std::isfinite(target)) return std::nullopt;
  const auto measured = integrated_loudness(mix, 2, rate);
  if (!measured || !std::isfinite(*measured)) return std::nullopt;
  // Twenty decibels are a factor of ten in amplitude: a mix at -20 LUFS with a target of -14 needs
  // 6 dB, a gain of about 1.995.
  const float gain = std::pow(10.0f, (target - *measured) / 20.0f);
  if (!std::isfinite(gain)) return std::nullopt;
  return gain;
}

// A slash left in place would make the name point into a subfolder; "drums/kick" becomes
// "drums_kick_stem.wav".
std::string stem_file_name(const std::string& entry_name) {
  std::string n = entry_name;
  std::replace(n.begin(), n.end(), '/', '_');
  return n + "_stem.wav";
}

Result<void> write_render_wav(const std::string& path, std::size_t frames, const FrameSource& source,
                              std::uint32_t sample_rate, std::uint16_t bit_depth) {
  // Checked before the file is opened, so a refused size touches nothing on disk.
  if (auto size = check_render_size(frames, bit_depth); !size) return size;
  auto file = ReplacingFile::open(path);
  if (!file) return Err{file.error()};
  auto writer = WavWriter::on_descriptor(file->fd(), render_wav_spec(2, sample_rate, bit_depth), frames);
  if (!writer) return Err{writer.error()};
  // A short render needs less than a full block: 1000 frames take 2000 floats.
  std::vector<float> block(2 * std::min(frames, kMixBlockFrames));
  for (std::size_t from = 0; from < frames; from += kMixBlockFrames) {
    const std::size_t n = std::min(kMixBlockFrames, frames - from);
    source(from, n, block.data());
    if (auto w = writer->write_floats(block.data(), 2 * n); !w) return w;
  }
  // Finalizing must succeed before the commit puts the file in place, or an unfinished WAV could
  // replace an earlier one.
  if (auto f = writer->finalize(); !f) return f;
  return file->commit();  // a failure above leaves `file` to remove its temporary file
}

Result<void> write_render_wav(const std::string& path, std::span<const float> frames, std::uint32_t sample_rate,
                              std::uint16_t bit_depth) {
  const FrameSource copy = [&frames](std::size_t from, std::size_t n, float* lr) {
    std::copy_n(frames.data() + 2 * from, 2 * n, lr);
  };
  return write_render_wav(path, frames.size() / 2, copy, sample_rate, bit_depth);
}

namespace {

// The span holds the clip's handle, so the samples can still be read on the write pool after the
// load results are dropped.
struct PreparedEntry {
  std::string name;
  RenderSpan span;
};

// The heavy end of a render, on the write pool: stems, mix, file.
struct RenderOutput {
  // Both pointers borrow locals of `cmd_render`, which stays suspended until this job is done; it
  // must not be started without being awaited.
  const std::vector<PreparedEntry>* entries;
  const RenderRequest* request;
  std::uint32_t rate;
  const MemoryBudget* memory;
  std::string operator()() const {
    const RenderRequest& req = *request;
    const std::uint16_t depth = req.bit_depth.value_or(32);
    const bool stems = req.stems_dir && !req.stems_dir->empty();
    const bool mix_file = req.to_file && !req.to_file->empty();
    if (stems) {
      // Made folder by folder by the write rules; a failure shows up as a
      // write error.
      (void)walk_write_folder(*req.stems_dir, true);
      // The first stem that fails ends the render before the mix is begun; stems already written
      // stay on disk.
      for (const auto& e : *entries) {
        const std::string path = (std::filesystem::path(*req.stems_dir) / stem_file_name(e.name)).string();
        const RenderSpan& span = e.span;
        const FrameSource frames = [&span](std::size_t from, std::size_t n, float* lr) {
          std::fill(lr, lr + 2 * n, 0.0f);
          add_span_frames(span, from, n, lr);
        };
        if (auto w = write_render_wav(path, span.frames, frames, rate, depth); !w)
          return write_failure_reply("Error writing stem '" + path + "': ", w.error());
      }
    }
    const std::string count = std::to_string(entries->size());
    if (!mix_file) return "OK: rendered " + count + " track(s) (no mix file written)";
    if (auto w = write_mix(depth); !w) {
      // A memory refusal is returned as it stands, without the prefix that would present it as a
      // file error.
      if (is_memory_refusal(w.error())) return w.error();
      return write_failure_reply("Error writing render '" + *req.to_file + "': ", w.error());
    }
    return "OK: rendered " + count + " track(s) to '" + *req.to_file + "' (sr=" + std::to_string(rate) +
           ", bit_depth=" + std::to_string(depth) + ")";
  }

  // Picks one of three ways to write the mix. `normalize` has precedence over `lufs_target`, so
  // the target counts only when `normalize` is false; with neither, the blocks are written at
  // their own level.
  Result<void> write_mix(std::uint16_t depth) const {
    const RenderRequest& req = *request;
    std::vector<RenderSpan> spans;
    spans.reserve(entries->size());
    for (const auto& e : *entries) spans.push_back(e.span);
    const std::size_t len = mix_length(spans);
    if (!req.normalize && req.lufs_target) {
      // The loudness needs the whole mix at once.
      if (auto size = check_render_size(len, depth); !size) return size;
      // Declared ahead of the mix buffer in the same scope, so the charge is still held when the
      // buffer is freed.
      MemoryCharge charge;
      if (memory) {
        // Two float channels take 8 bytes a frame, so 480,000 frames are charged as 3,840,000
        // bytes. Here a refusal ends the render, since there is no block by block way to reach the
        // target.
        auto c = memory->charge(static_cast<std::uint64_t>(len) * 2 * sizeof(float), "the whole mix of the render");
        if (!c) return Err{c.error()};
        charge = std::move(c.value());
      }
      std::vector<float> mix(2 * len);
      mix_frames(spans, 0, len, mix.data());
      if (auto gain = loudness_gain(mix, rate, *req.lufs_target))
        for (float& x : mix) x *= *gain;
      return write_render_wav(*req.to_file, mix, rate, depth);
    }
    // Peak limiting scales a mix above full scale down to it. The mix is
    // made once and held while the peak is found, when the memory budget
    // allows; else it is made twice, block by block, for the peak and for
    // the file.
    if (req.normalize && check_render_size(len, depth).ok()) {
      MemoryCharge charge;
      bool hold = true;
      if (memory) {
        // A refusal here is not an error: `hold` turns false and the code below takes the two-pass
        // way instead.
        auto c = memory->charge(static_cast<std::uint64_t>(len) * 2 * sizeof(float), "the whole mix of the render");
        hold = c.ok();
        if (hold) charge = std::move(c.value());
      }
      if (hold) {
        std::vector<float> mix(2 * len);
        float p = 0.0f;
        for (std::size_t from = 0; from < len; from += kMixBlockFrames) {
          const std::size_t n = std::min(kMixBlockFrames, len - from);
          float* block = mix.data() + 2 * from;
          mix_frames(spans, from, n, block);
          for (std::size_t i = 0; i < 2 * n; ++i) p = std::max(p, std::fabs(block[i]));  // as mix_peak
        }
        // A mix that peaks at or below 1.0 is left alone, never raised. With a peak of 1.25, a
        // sample of 1.0 becomes 0.8.
        if (p > 1.0f)
          for (float& x : mix) x /= p;
        return write_render_wav(*req.to_file, mix, rate, depth);
      }
    }
    std::optional<float> peak;
    if (req.normalize) {
      const float p = mix_peak(spans);
      if (p > 1.0f) peak = p;
    }
    // Mixes the same spans again from the start, so the peak found in the first pass fits these
    // samples. A mix too large for WAV also comes here, and is refused by `write_render_wav`.
    const FrameSource frames = [&spans, peak](std::size_t from, std::size_t n, float* lr) {
      mix_frames(spans, from, n, lr);
      if (peak)
        for (std::size_t i = 0; i < 2 * n; ++i) lr[i] /= *peak;
    };
    return write_render_wav(*req.to_file, len, frames, rate, depth);
  }
};

// One entry loaded, or the reply of its failure.
struct LoadedEntry {
  std::optional<std::string> error;
  ClipHandle clip;
};

asio::awaitable<LoadedEntry> load_render_entry(ClipSource& clips, std::string source) {
  // `source` is kept for the error text, as the load consumes its own copy. The parameter is taken
  // by value so that it lives in the coroutine across the suspension.
  std::string load_text = source;
  auto loaded = co_await load_usable_clip(clips, std::move(load_text));
  LoadedEntry out;
  if (!loaded)
    out.error = load_error_reply("Error loading '" + source + "': ", loaded.error());
  else
    out.clip = std::move(*loaded);
  co_return out;
}

}  // namespace

RenderRequest render_request(const Command& cmd) {
  RenderRequest r;
  if (cmd.plays) r.plays = *cmd.plays;
  r.to_file = cmd.to_file;
  r.stems_dir = cmd.stems_dir;
  r.normalize = cmd.normalize.value_or(true);
  r.lufs_target = cmd.lufs_target;
  r.bit_depth = cmd.bit_depth;
  return r;
}

// Checks that need no file access come first. Errors are then reported in list order, with output
// started only once every entry has loaded and the rates agree.
asio::awaitable<std::string> cmd_render(RenderRequest request, ClipSource& clips) {
  if (request.plays.empty()) co_return "Error: render requires 'plays' entries";
  const bool has_mix = request.to_file && !request.to_file->empty();
  const bool has_stems = request.stems_dir && !request.stems_dir->empty();
  if (!has_mix && !has_stems) co_return "Error: render requires 'to_file' or 'stems_dir'";
  if (request.plays.size() > kMaxRequestEntries) co_return too_many_entries_error(request.plays.size());

  // The entries up to the first one without a file to load.
  std::vector<RenderEntry> entries;
  std::vector<std::string> sources;
  // Held back rather than returned at once: the entries before it are still loaded, and a load or
  // rate error among them takes precedence.
  std::optional<std::string> unresolved;
  for (std::size_t i = 0; i < request.plays.size(); ++i) {
    RenderEntry entry = read_render_entry(request.plays[i], i);
    if (!entry.file) {
      unresolved = "Error: render entry '" + entry.name + "' missing file";
      break;
    }
    Result<std::optional<std::string>> found = clips.resolve_one(*entry.file);
    if (!found) {
      unresolved = found.error();
      break;
    }
    std::optional<std::string>& source = found.value();
    if (!source) {
      unresolved = "Error: file not found for render: " + *entry.file;
      break;
    }
    entries.push_back(std::move(entry));
    sources.push_back(std::move(*source));
  }
  // Each file is loaded once, whatever number of entries play it, and its
  // one clip is shared by them all; files load together and are judged in
  // list order, so the reply is the one a load after another would give.
  std::vector<std::string> files;
  std::vector<std::size_t> file_of(sources.size());
  {
    // The keys are views into `sources`, which must not change while this map lives. Sources a, b,
    // a give `files` a, b and `file_of` 0, 1, 0.
    std::unordered_map<std::string_view, std::size_t> seen;
    for (std::size_t i = 0; i < sources.size(); ++i) {
      auto [it, fresh] = seen.emplace(sources[i], files.size());
      if (fresh) files.push_back(sources[i]);
      file_of[i] = it->second;
    }
  }
  WindowedJob<LoadedEntry> job = [&clips, &files](std::size_t i) { return load_render_entry(clips, files[i]); };
  std::vector<LoadedEntry> loaded = co_await run_windowed<LoadedEntry>(files.size(), kRenderLoadWindow, job);

  std::vector<PreparedEntry> prepared;
  prepared.reserve(entries.size());
  std::optional<std::uint32_t> rate;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const LoadedEntry& file = loaded[file_of[i]];
    if (file.error) co_return *file.error;
    const std::uint32_t clip_rate = file.clip->sample_rate;
    // The first entry sets the rate for the whole render; there is no resampling, so an entry with
    // another rate ends it.
    if (!rate) rate = clip_rate;
    if (clip_rate != *rate)
      co_return "Error: render requires consistent sample rate (" + std::to_string(*rate) + " vs " +
          std::to_string(clip_rate) + ")";
    prepared.push_back(PreparedEntry{entries[i].name, render_span(file.clip, entries[i])});
  }
  // Drops the extra clip handles; the spans in `prepared` hold the ones still needed.
  loaded.clear();
  if (unresolved) co_return *unresolved;
  RenderOutput output{&prepared, &request, rate.value_or(48000), clips.memory_budget()};
  std::string reply = co_await run_blocking(clips.write_pool(), std::move(output));
  co_return reply;
}

}  // namespace velmora
