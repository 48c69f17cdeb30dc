#pragma once
// Web-video audio through the external yt-dlp program: the address test,
// the lookup of an earlier download, the download itself, and the rule for
// which per-request program and arguments the operator allows.
#include <array>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "engine/loading/decoded_audio.hpp"
#include "engine/loading/loading_state.hpp"
#include "engine/protocol/request_context.hpp"

namespace velmora {

inline constexpr std::array<std::string_view, 9> kDownloadExtensions = {"m4a", "webm", "opus", "mp3", "wav",
                                                                        "ogg", "mka",  "aac",  "mp4"};

// A text that starts (ASCII letters in any case) with http:// or https://
// and one of the video service's hosts, then '/'.
bool is_youtube_url(std::string_view text);

// An earlier download for a stem path (directory joined with the stem):
// first any entry named stem.EXT for the extensions in list order, then the
// first regular file of the directory named stem.* that is not a ".part".
std::optional<std::string> find_cached_download(const std::string& stem_path);

// The download invocation: program, then options, the output template,
// extra arguments, the address, and the optional section limit.
std::vector<std::string> ytdlp_download_argv(const YtdlpSettings& s, const std::string& output_template,
                                             const std::string& address);

using YtdlpLogFn = std::function<void(std::string_view)>;

// Downloads (or reuses) the audio of a web-video address into the download
// cache and decodes it. yt-dlp writes into a private temporary directory in
// the cache; only a complete download is moved to its final name. Once
// `abandoned` is raised (its requester gave up), no further attempt starts.
Result<DecodedAudio> download_web_audio(const std::string& source, const YtdlpSettings& settings, const YtdlpLogFn& log,
                                        const std::atomic<bool>* abandoned = nullptr);

// What the operator allows a request to choose: ytdlp_bin only when it is
// the configured program or listed in VELMORA_YTDLP_BIN_ALLOW (colon-
// separated); ytdlp_extra_args only when VELMORA_YTDLP_ALLOW_REQUEST_ARGS=1.
// The error is the text after "Error: ".
Result<Unit> check_ytdlp_overrides(const YtdlpSettings& engine_settings, const YtdlpOverrides& overrides);

// One attempt may run at most this long, whatever its time-out says.
inline constexpr std::uint64_t kMaxYtdlpAttemptMs = 3600ull * 1000;

}  // namespace velmora
