#pragma once
// Gain manifests: `gain_manifest` measures the files a pattern matches and
// writes, per file, the gain that brings it to a loudness target with its
// levels; `apply_gain_manifest` reads such a file and installs its gains,
// which every later file track start takes (tracks/start_track).
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/cell.hpp"
#include "engine/capture/clip_source.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/protocol/gain_manifest_entry.hpp"
#include "engine/tracks/track_state.hpp"  // GainManifestMap

namespace velmora {

inline constexpr float kDefaultManifestTarget = -14.0f;

// The entry of one clip: the gain is target - loudness, or target - RMS
// level when the loudness cannot be measured; levels that are not finite
// are left absent.
GainManifestEntry measure_manifest_entry(const std::string& source, const DecodedAudio& clip, float target);

// The manifest file's text: a pretty JSON array, keys in field order,
// numbers in their shortest 32-bit form, null for an absent value, no
// final line feed.
std::string gain_manifest_text(const std::vector<GainManifestEntry>& entries);

// file -> gain of the entries in order (a later file replaces an earlier
// one); an entry without a gain is skipped.
GainManifestMap gain_manifest_map(const std::vector<GainManifestEntry>& entries);

asio::awaitable<std::string> cmd_gain_manifest(std::string pattern, std::string to_file,
                                               std::optional<float> lufs_target, ClipSource& clips);

// Reads the file on the blocking pool and swaps the map in whole; a failure
// leaves the installed map as it was.
asio::awaitable<std::string> cmd_apply_gain_manifest(std::string path, RwCell<GainManifestMap>& applied,
                                                     BlockingPool& pool);

}  // namespace velmora
