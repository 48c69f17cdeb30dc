#pragma once
// Music: one named piece in up to three phases under one track name, an
// optional intro played once, a main part that loops by default and an
// optional outro played once when the main part has gone. Each phase is an
// ordinary track; tasks waiting on the track map start the later phases,
// and one alive flag per sequence lets a stop of the intro end it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/tracks/play_options.hpp"
#include "engine/tracks/start_track.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

struct MusicRequest {
  // The settings every phase shares and the main part's own (its file text
  // is `main`): name, levels, expressions, effects, load options, origin.
  PlayOptions play;
  std::string main;
  std::optional<std::string> intro, outro;  // an empty text counts as absent
  bool loop = true;                         // the main part loops
};

using AliveFlag = std::shared_ptr<std::atomic<bool>>;

// The start of each phase.
StartTrackArgs music_intro_args(const MusicRequest& r);
StartTrackArgs music_main_args(const MusicRequest& r);
// The outro takes the main part's volume, pan and semitones as read when
// it was armed.
StartTrackArgs music_outro_args(const PlayOptions& shared, const std::string& outro, float volume, float pan,
                                float semitones);

asio::awaitable<std::string> cmd_music(MusicRequest r, TrackContextHandle engine);

// True when `name` has left the map; false when another instance holds it
// or the alive flag is found cleared. Polls every 10 ms.
asio::awaitable<bool> wait_track_end(std::string name, TrackContextHandle engine, AliveFlag alive,
                                     std::uint64_t instance_id);

// The wait of a phase built ahead of its seam before it takes the name:
// true once the sound of the phase before it (`before_id`) has ended (a
// phase still in the map then steps aside, its tail ringing on under
// another name; a soft-stopped one has freed the name already); false when
// another track holds the name, the phase before left it without its sound
// ending (it was replaced), or the alive flag is cleared. With `take_alive` (the outro) it also takes the alive flag.
// Polls every 10 ms.
asio::awaitable<bool> wait_for_seam(std::string name, TrackContextHandle engine, AliveFlag alive,
                                    std::uint64_t before_id, std::shared_ptr<SoundEnd> before_end, bool take_alive);

// Loads and builds the main part at once; it sounds from the frame where
// the intro's sound ends (`intro_end`; without one, it starts when the
// intro has left the map).
asio::awaitable<void> music_main_task(std::string name, StartTrackArgs main, std::optional<std::string> outro,
                                      TrackContextHandle engine, AliveFlag alive, std::uint64_t intro_id,
                                      std::shared_ptr<SoundEnd> intro_end = nullptr);

// Spawns music_outro_task with its own engine handle on the runtime (on
// `fallback` when the engine has none); returns at once.
void spawn_music_outro(const TrackContextHandle& engine, std::string name, std::uint64_t main_id, StartTrackArgs outro,
                       AliveFlag alive, asio::any_io_executor fallback);

asio::awaitable<void> music_outro_task(std::string name, std::uint64_t main_id, StartTrackArgs outro,
                                       TrackContextHandle engine, AliveFlag alive);

}  // namespace velmora
