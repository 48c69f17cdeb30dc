#include "engine/capture/render.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>

#include "base/replace_file.hpp"
#include "base/wav_writer.hpp"
#include "engine/capture/loudness.hpp"

namespace velmora {

namespace {

std::optional<float> number_at(const nlohmann::json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

// The frames a render writes, checked against the 32-bit WAV sizes before
// any file is made.
Result<void> check_render_size(std::size_t frames, std::uint16_t bit_depth) {
  const WavSpec spec = render_wav_spec(2, 48000, bit_depth);
  if (frames > wav_max_data_bytes(spec) / wav_frame_bytes(spec)) return err(kWavTooLarge);
  return {};
}

}  // namespace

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

std::uint64_t render_frame_count(float seconds, std::uint32_t rate) {
  const float product = std::round(seconds * static_cast<float>(rate));
  if (!(product > 0.0f)) return 0;
  if (product >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(product);
}

std::vector<float> prepare_render_frames(const DecodedAudio& clip, const RenderEntry& entry) {
  const std::size_t ch = clip.channels;
  if (ch == 0) return {};
  const std::size_t total = clip.samples.size() / ch;
  std::size_t first = 0;
  if (entry.start_at > 0.0f) first = static_cast<std::size_t>(std::min<std::uint64_t>(render_frame_count(entry.start_at, clip.sample_rate), total));
  std::size_t count = total - first;
  if (entry.duration) count = static_cast<std::size_t>(std::min<std::uint64_t>(count, render_frame_count(*entry.duration, clip.sample_rate)));

  const float p = std::clamp(entry.pan, -1.0f, 1.0f);
  const float theta = (p + 1.0f) * std::numbers::pi_v<float> / 4.0f;
  const float gl = entry.volume * std::cos(theta);
  const float gr = entry.volume * std::sin(theta);

  std::vector<float> out(count * 2);
  const float* in = clip.samples.data() + first * ch;
  if (ch == 1) {
    for (std::size_t i = 0; i < count; ++i) {
      out[2 * i] = in[i] * gl;
      out[2 * i + 1] = in[i] * gr;
    }
  } else {
    for (std::size_t i = 0; i < count; ++i) {
      out[2 * i] = in[i * ch] * gl;
      out[2 * i + 1] = in[i * ch + 1] * gr;
    }
  }
  return out;
}

std::vector<float> mix_render_entries(const std::vector<std::vector<float>>& entries) {
  std::size_t len = 0;
  for (const auto& e : entries) len = std::max(len, e.size());
  std::vector<float> mix(len, 0.0f);
  for (const auto& e : entries)
    for (std::size_t i = 0; i < e.size(); ++i) mix[i] += e[i];
  return mix;
}

void limit_mix_peak(std::vector<float>& mix) {
  float peak = 0.0f;
  for (float x : mix) peak = std::max(peak, std::fabs(x));  // not-a-number never wins
  if (peak <= 1.0f) return;
  for (float& x : mix) x /= peak;
}

void normalize_mix_loudness(std::vector<float>& mix, std::uint32_t rate, float target) {
  if (!std::isfinite(target)) return;
  const auto measured = integrated_loudness(mix, 2, rate);
  if (!measured || !std::isfinite(*measured)) return;
  const float gain = std::pow(10.0f, (target - *measured) / 20.0f);
  if (!std::isfinite(gain)) return;
  for (float& x : mix) x *= gain;
}

std::string stem_file_name(const std::string& entry_name) {
  std::string n = entry_name;
  std::replace(n.begin(), n.end(), '/', '_');
  return n + "_stem.wav";
}

Result<void> write_render_wav(const std::string& path, std::span<const float> frames, std::uint32_t sample_rate,
                              std::uint16_t bit_depth) {
  const std::size_t count = frames.size() / 2;
  if (auto size = check_render_size(count, bit_depth); !size) return size;
  auto file = ReplacingFile::open(path);
  if (!file) return Err{file.error()};
  auto writer = WavWriter::on_descriptor(file->fd(), render_wav_spec(2, sample_rate, bit_depth), count);
  if (!writer) return Err{writer.error()};
  if (auto w = writer->write_floats(frames.data(), count * 2); !w) return w;
  if (auto f = writer->finalize(); !f) return f;
  return file->commit();  // a failure above leaves `file` to remove its temporary file
}

namespace {

struct PreparedEntry {
  std::string name;
  std::vector<float> frames;
};

// The heavy end of a render, on the blocking pool: stems, mix, file.
struct RenderOutput {
  std::vector<PreparedEntry>* entries;
  const RenderRequest* request;
  std::uint32_t rate;
  std::string operator()() const {
    const RenderRequest& req = *request;
    const std::uint16_t depth = req.bit_depth.value_or(32);
    const bool stems = req.stems_dir && !req.stems_dir->empty();
    const bool mix_file = req.to_file && !req.to_file->empty();
    if (stems) {
      std::error_code ec;
      std::filesystem::create_directories(*req.stems_dir, ec);  // a failure shows up as a write error
      for (const auto& e : *entries) {
        const std::string path = (std::filesystem::path(*req.stems_dir) / stem_file_name(e.name)).string();
        if (auto w = write_render_wav(path, e.frames, rate, depth); !w)
          return "Error writing stem '" + path + "': " + w.error();
      }
    }
    const std::string count = std::to_string(entries->size());
    if (!mix_file) return "OK: rendered " + count + " track(s) (no mix file written)";
    std::vector<std::vector<float>> frames;
    frames.reserve(entries->size());
    for (auto& e : *entries) frames.push_back(std::move(e.frames));  // the stems are written
    std::vector<float> mix = mix_render_entries(frames);
    frames.clear();
    if (req.normalize)
      limit_mix_peak(mix);
    else if (req.lufs_target)
      normalize_mix_loudness(mix, rate, *req.lufs_target);
    if (auto w = write_render_wav(*req.to_file, mix, rate, depth); !w)
      return "Error writing render '" + *req.to_file + "': " + w.error();
    return "OK: rendered " + count + " track(s) to '" + *req.to_file + "' (sr=" + std::to_string(rate) +
           ", bit_depth=" + std::to_string(depth) + ")";
  }
};

struct PrepareJob {
  ClipHandle clip;
  const RenderEntry* entry;
  std::vector<float> operator()() {
    std::vector<float> frames = prepare_render_frames(*clip, *entry);
    clip.reset();  // released as soon as its frames are made
    return frames;
  }
};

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

asio::awaitable<std::string> cmd_render(RenderRequest request, ClipSource& clips) {
  if (request.plays.empty()) co_return "Error: render requires 'plays' entries";
  const bool has_mix = request.to_file && !request.to_file->empty();
  const bool has_stems = request.stems_dir && !request.stems_dir->empty();
  if (!has_mix && !has_stems) co_return "Error: render requires 'to_file' or 'stems_dir'";

  std::vector<PreparedEntry> prepared;
  prepared.reserve(request.plays.size());
  std::optional<std::uint32_t> rate;
  for (std::size_t i = 0; i < request.plays.size(); ++i) {
    const RenderEntry entry = read_render_entry(request.plays[i], i);
    if (!entry.file) co_return "Error: render entry '" + entry.name + "' missing file";
    const std::optional<std::string> source = clips.resolve_one(*entry.file);
    if (!source) co_return "Error: file not found for render: " + *entry.file;
    std::string load_text = *source;
    auto loaded = co_await load_usable_clip(clips, std::move(load_text));
    if (!loaded) co_return "Error loading '" + *source + "': " + loaded.error();
    const std::uint32_t clip_rate = (*loaded)->sample_rate;
    if (!rate) rate = clip_rate;
    if (clip_rate != *rate)
      co_return "Error: render requires consistent sample rate (" + std::to_string(*rate) + " vs " +
          std::to_string(clip_rate) + ")";
    PrepareJob job{std::move(*loaded), &entry};
    std::vector<float> frames = co_await run_blocking(clips.pool(), std::move(job));
    prepared.push_back(PreparedEntry{entry.name, std::move(frames)});
  }
  RenderOutput output{&prepared, &request, rate.value_or(48000)};
  std::string reply = co_await run_blocking(clips.pool(), std::move(output));
  co_return reply;
}

}  // namespace velmora
