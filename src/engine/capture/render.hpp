#pragma once
// The offline render: several files mixed into one stereo WAV file, each
// entry with its own gain, equal-power pan and region, optionally written
// as a stem of its own; the mix peak-limited to full scale or normalised to
// a loudness target. Decoded samples only: no track, sink or effect.
//
// An entry is kept as a span over its decoded clip (region and gains), and
// its stereo frames are made block by block as the stem and the mix are
// written, so a render allocates no copy of any entry, and none of the mix
// unless it is normalised to a loudness.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <asio.hpp>
#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "engine/capture/clip_source.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/protocol/command.hpp"

namespace velmora {

// One item of `plays`, as read: keys of another JSON type count as absent.
struct RenderEntry {
  std::string name;  // "track_{i}" when absent
  std::optional<std::string> file;
  float volume = 1.0f;
  float pan = 0.0f;
  float start_at = 0.0f;
  std::optional<float> duration;  // `duration`, else `play_duration`
};

RenderEntry read_render_entry(const nlohmann::json& item, std::size_t index);

// Seconds at `rate` as a whole frame count: the product in float, rounded
// half away from zero; negative gives 0, too large saturates.
std::uint64_t render_frame_count(float seconds, std::uint32_t rate);

// An entry's stereo frames over its clip: `frames` frames from clip frame
// `first`; one channel goes to both sides, more than two keep the first two;
// left samples times volume·cos θ, right ones times volume·sin θ,
// θ = (pan + 1)·π/4.
struct RenderSpan {
  ClipHandle clip;
  std::size_t first = 0;
  std::size_t frames = 0;
  float left_gain = 0.0f;
  float right_gain = 0.0f;
};

RenderSpan render_span(ClipHandle clip, const RenderEntry& entry);

// Adds frames [from, from + n) of the span (those it has) into `lr`.
void add_span_frames(const RenderSpan& span, std::size_t from, std::size_t n, float* lr);

// Frames [from, from + n) of the mix of the spans: their sum from frame 0,
// as long as the longest.
std::size_t mix_length(const std::vector<RenderSpan>& spans);
void mix_frames(const std::vector<RenderSpan>& spans, std::size_t from, std::size_t n, float* lr);

// The largest absolute sample of the mix (not-a-number ignored).
float mix_peak(const std::vector<RenderSpan>& spans);

// The gain that brings `mix` to `target` LUFS; none when the mix or the
// target has no finite loudness.
std::optional<float> loudness_gain(std::span<const float> mix, std::uint32_t rate, float target);

// "{name}_stem.wav" with every '/' of the name as '_'.
std::string stem_file_name(const std::string& entry_name);

// Frames [from, from + n) written into `lr` (2·n floats).
using FrameSource = std::function<void(std::size_t from, std::size_t n, float* lr)>;

// A stereo WAV file of `frames` frames: 16 or 24-bit integer, else 32-bit
// float. Written whole or not at all (see base/replace_file.hpp).
Result<void> write_render_wav(const std::string& path, std::size_t frames, const FrameSource& source,
                              std::uint32_t sample_rate, std::uint16_t bit_depth);
Result<void> write_render_wav(const std::string& path, std::span<const float> frames, std::uint32_t sample_rate,
                              std::uint16_t bit_depth);

struct RenderRequest {
  std::vector<nlohmann::json> plays;
  std::optional<std::string> to_file;
  std::optional<std::string> stems_dir;
  bool normalize = true;
  std::optional<float> lufs_target;
  std::optional<std::uint16_t> bit_depth;
};

// Entries loaded at once.
inline constexpr std::size_t kRenderLoadWindow = 8;

// The request's fields: an absent `plays` is an empty list, an absent
// `normalize` is true.
RenderRequest render_request(const Command& cmd);

// The reply of render / render_mix.
asio::awaitable<std::string> cmd_render(RenderRequest request, ClipSource& clips);

}  // namespace velmora
