#pragma once
// How a track start and a repeat find and load their sound: a file text
// becomes one file (an existing path, a name tried with the audio
// extensions, or a random match of a glob pattern), and that file becomes a
// decoded clip on the blocking pool, bounded by the load time-out.
#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <asio.hpp>

#include "engine/core/engine.hpp"
#include "engine/core/result.hpp"
#include "engine/loading/decoded_audio.hpp"

namespace velmora {

// "opus", "wav", "mp3", "ogg", "flac", "m4a", "aac", "wma", "aiff", "aif",
// "vwav", in the order an extensionless name tries them.
const std::vector<std::string>& track_audio_extensions();

// Every file the text names: itself when it exists, else the name with an
// audio extension, else the files of a glob pattern whose extension is an
// audio extension (sorted).
std::vector<std::string> expand_track_file(const std::string& text);

// One of expand_track_file's matches, drawn uniformly; none when nothing
// matches.
std::optional<std::string> resolve_track_file(const std::string& text);

// Decodes the file on the engine's blocking pool under a load slot. A load
// that takes longer than `timeout` fails with "load timed out after {}ms"
// (its blocking work runs on to its end); a clip without channels or rate is
// refused.
asio::awaitable<Result<DecodedAudio>> load_track_audio(EngineHandle engine, std::string path,
                                                       std::chrono::nanoseconds timeout, bool priority);

// The process's random number source for picks and draws.
std::mt19937_64& track_random();

}  // namespace velmora
