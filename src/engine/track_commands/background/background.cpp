/*
 * Starts or brings back a playlist track that picks from a directory or wildcard pattern. The
 * command first looks for a paused playlist of the same name, then turns the file text into a
 * pattern, checks that it matches something, and hands the pattern itself to the track start, not
 * one chosen file.
 */
#include "engine/track_commands/background/background.hpp"

#include <filesystem>
#include <optional>

#include "engine/loading/resolve.hpp"
#include "engine/track_commands/timeresume/timeresume.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/stop_tracks.hpp"

namespace velmora {

std::optional<std::string> background_pattern(const std::string& file) {
  if (file.find_first_of("*?") != std::string::npos) return file;
  std::error_code ec;
  if (!std::filesystem::is_directory(file, ec)) return std::nullopt;
  std::string dir = file;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/*";
}

asio::awaitable<std::string> cmd_background(PlayOptions play, TrackContextHandle engine) {
  if (play.file.empty()) co_return std::string("Error: directory or pattern required for background music");
  if (!play.replace) {
    // The answer is copied out as a bool, so the map is not held across the await below. A paused
    // track without auto-repeat is no playlist and goes on to a fresh start.
    const bool paused_playlist = engine->tracks.track_map.read([&](const TrackMap& map) {
      auto it = map.find(play.name);
      return it != map.end() && it->second.paused_at->get().has_value() && it->second.auto_repeat->get();
    });
    if (paused_playlist) {
      std::string reply = co_await cmd_timeresume(play.name, engine);
      co_return reply;
    }
  }
  std::optional<std::string> pattern = background_pattern(play.file);
  if (!pattern) co_return std::string("Error: background music expects a directory or wildcard pattern");
  // An empty match still ends the track that holds this name, before the error is returned.
  if (resolve_file_all(*engine, *pattern).empty()) {
    co_await stop_existing_tracks(engine, play.name, play.stop_on_invalid);
    co_return "Error: no audio files found for '" + play.file + "'";
  }
  StartTrackArgs a;
  a.play = std::move(play);
  a.play.file = *pattern;
  a.play.replace_on_end = false;
  a.loop = false;
  a.force_repeat = true;
  // Read from `a.play`, since `play` has been moved from. The same value goes to the stop above
  // when no file matches.
  a.fadeout = a.play.stop_on_invalid;
  std::string reply = co_await start_track(std::move(engine), std::move(a));
  co_return reply;
}

}  // namespace velmora
