#pragma once
// Remote control of the Spotify desktop player through the external
// `playerctl` program: play, pause, toggle, next, previous, the volume and a
// status report. Every run goes through the child-process runner on the
// blocking pool, with its own deadline; nothing is kept between requests.
#include <optional>
#include <string>
#include <vector>

#include <asio.hpp>

#include "base/blocking_pool.hpp"
#include "base/result.hpp"
#include "engine/speech/speech_context.hpp"

namespace velmora {

// A `volume` field as a percent: above 1 it is one already, else a fraction;
// clamped to 0..100.
float spotify_volume_percent(float volume);

// One run of playerctl with `args` (without the program name); its trimmed
// standard output or the error text.
Result<std::string> run_playerctl(const ExternalPrograms& programs, const std::vector<std::string>& args);

// Blocking: the reply for a lower-cased subcommand.
std::string spotify_control(const ExternalPrograms& programs, const std::string& subcommand,
                            std::optional<float> volume_percent);

// The `spotify` action: subcommand (the first present of name, param,
// option) and the optional `volume`.
asio::awaitable<std::string> cmd_spotify(ExternalPrograms programs, BlockingPool& pool, std::string subcommand,
                                         std::optional<float> volume);

}  // namespace velmora
