#pragma once
// The offline render: several files mixed into one stereo WAV file, each
// entry with its own gain, equal-power pan and region, optionally written
// as a stem of its own; the mix peak-limited to full scale or normalised to
// a loudness target. Decoded samples only: no track, sink or effect.
#include <cstdint>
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

// The entry's stereo frames (interleaved left, right) from a clip: one
// channel on both sides, more than two keep the first two; region, then
// volume·cos θ and volume·sin θ, θ = (pan + 1)·π/4.
std::vector<float> prepare_render_frames(const DecodedAudio& clip, const RenderEntry& entry);

// Sum of the entries from frame 0, as long as the longest.
std::vector<float> mix_render_entries(const std::vector<std::vector<float>>& entries);

// Scales a mix whose peak exceeds 1.0 down to full scale.
void limit_mix_peak(std::vector<float>& mix);
// Scales a mix to `target` LUFS; unchanged when the mix or the target
// has no finite loudness.
void normalize_mix_loudness(std::vector<float>& mix, std::uint32_t rate, float target);

// "{name}_stem.wav" with every '/' of the name as '_'.
std::string stem_file_name(const std::string& entry_name);

// A stereo WAV file of interleaved frames: 16 or 24-bit integer, else
// 32-bit float. Written whole or not at all (see base/replace_file.hpp).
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

// The request's fields: an absent `plays` is an empty list, an absent
// `normalize` is true.
RenderRequest render_request(const Command& cmd);

// The reply of render / render_mix.
asio::awaitable<std::string> cmd_render(RenderRequest request, ClipSource& clips);

}  // namespace velmora
