#pragma once
// The analysis commands: one line per file that a pattern matches, with
// duration, channels, rate, peak, RMS and crest, and either the gain to the
// fixed -14 dB reference (`analyze`) or the integrated loudness and a tempo
// estimate (`analyze_loudness`, `analyze_lufs`).
#include <cstddef>
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/capture/clip_source.hpp"
#include "engine/loading/decoded_audio.hpp"

namespace velmora {

enum class AnalysisKind { Levels, Loudness };

// Files loaded and measured at once (each decoded clip is held until it
// is measured).
inline constexpr std::size_t kMeasureWindow = 4;

// The most files one request analyses: `limit` raised to 1 and lowered to
// 64 (levels) or 32 (loudness); every match without a limit.
std::optional<std::size_t> analysis_file_limit(AnalysisKind kind, std::optional<std::size_t> limit);

// The line of one loaded clip.
std::string analysis_line(AnalysisKind kind, const std::string& source, const DecodedAudio& clip);

asio::awaitable<std::string> cmd_analysis(AnalysisKind kind, std::string pattern, std::optional<std::size_t> limit,
                                          ClipSource& clips);

// `analyze` and `analyze_loudness` / `analyze_lufs`.
asio::awaitable<std::string> cmd_analyze(std::string pattern, std::optional<std::size_t> limit, ClipSource& clips);
asio::awaitable<std::string> cmd_analyze_loudness(std::string pattern, std::optional<std::size_t> limit,
                                                  ClipSource& clips);

// Sorted, without repeats.
std::vector<std::string> sorted_unique(std::vector<std::string> sources);

}  // namespace velmora
