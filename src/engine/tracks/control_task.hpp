#pragma once
// The per-track control task: between commands it advances a track's timed
// ramps and modulation into its gain, pan and speed, runs the tie gate, ends
// the track at its deadline, at its natural end or when it has faded out,
// runs its repeats, and finally stops its sinks and removes it from the
// track map, but only while the map still holds this very instance.
//
// The loop's steps are plain functions of TrackControl, driven by the task
// with the monotonic clock (and by tests with chosen instants).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <asio.hpp>

#include "engine/loading/decoded_audio.hpp"
#include "engine/tracks/refusal_log.hpp"
#include "engine/tracks/track.hpp"
#include "engine/tracks/track_context.hpp"

namespace velmora {

// What the track's start request leaves its repeats: they load like it did.
struct ControlOptions {
  std::chrono::nanoseconds load_timeout{std::chrono::seconds(30)};
  bool priority = false;
  YtdlpSettings ytdlp;
};

class TrackControl {
 public:
  enum class Next { Tick, End, Reload };

  TrackControl(Track track, TrackContextHandle engine, ControlOptions options = {});

  // The after-tick part: soft-stop drain, replaced check, extra-sink
  // pruning, tie gate, pause, then the repeat step or the control round.
  // Reload: load reload_path() and hand it to start_reloaded_sound (or, when
  // the load or the start fails, run control_round).
  Next after_tick(Instant now);
  // The control round (natural end, deadline, ramps, modulation, gain and
  // speed); End when the track ends.
  Next control_round(Instant now);
  // The repeat step before its load: Reload with a chosen path, or the
  // control round's outcome.
  Next repeat_step(Instant now);
  // The pitch of a reload, drawn once per reload (and stored in the track's
  // semitones): the pitch expression's pick, else the current pitch; and
  // what the vocoder does to the clip first (time_stretch, and with formant
  // the semitones).
  struct ReloadPitch {
    float semitones = 0.0f;
    float stretch = 1.0f;
    bool formant = false;
    bool vocoder = false;
    float shift = 0.0f;  // the vocoder's semitones: 0 without formant
  };
  ReloadPitch draw_reload_pitch(Instant now);
  // Whether a loaded clip can be played at all (channels, rate, a sink).
  bool can_start(const DecodedAudio& audio) const;
  // Starts a reloaded sound on the main sink, already prepared (through the
  // vocoder when `pitch` asks for it, reversed, faded for a loop). False when
  // it cannot be played (then the caller runs the control round).
  struct ReloadedSound {
    SampleBuffer samples;  // the decode cache's buffer, or the track's own charged copy
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::optional<VwavMetadata> metadata;  // a VWAV file's, for its gain
  };
  bool start_reloaded(ReloadedSound sound, const std::string& path, const ReloadPitch& pitch, Instant now);
  // A reload the memory budget refused: skipped, logged once until one
  // succeeds again, and the next attempt waits for the repeat delay. Other
  // errors are left alone.
  void reload_refused(const std::string& error, Instant now);
  // The tick to sleep before the next round: 2 ms while a ramp runs, else 16.
  std::chrono::milliseconds tick() const;
  // The end sequence after its 50 ms wait: stop the sinks and remove the
  // entry while it holds this instance.
  void finish();

  const std::string& reload_path() const { return reload_path_; }
  const Track& track() const { return track_; }
  const std::string& last_exit_reason() const { return exit_reason_; }
  const ControlOptions& options() const { return options_; }
  const TrackContextHandle& engine() const { return engine_; }

  static constexpr std::chrono::milliseconds kFirstWait{5};
  static constexpr std::chrono::milliseconds kFastTick{2};
  static constexpr std::chrono::milliseconds kSlowTick{16};
  static constexpr std::chrono::milliseconds kEndWait{50};

 private:
  bool drained() const;
  // The sound itself has ended (a mix may still ring its tail).
  bool sound_over() const;

  Track track_;
  TrackContextHandle engine_;
  ControlOptions options_;
  std::string reload_path_;
  std::string exit_reason_;
  RefusalLog refusals_;
};

// A repeat's loaded sound: draws its pitch, runs the vocoder on the
// blocking pool when the track stretches or shifts by formant (else copies
// the clip only when it reverses or loops it), each buffer charged to the
// memory budget first, and starts it on the main sink. False when it cannot
// be played or the budget refused it.
asio::awaitable<bool> start_reloaded_sound(TrackControl& ctl, SharedAudio audio, std::string path);

// Spawns the control task of a registered track on the runtime (on
// `fallback` when the engine has neither a runtime nor an executor).
void spawn_track_control_task(const TrackContextHandle& engine, Track track, ControlOptions options,
                              asio::any_io_executor fallback = {});

// The task body (owns its arguments) and the loop it runs.
asio::awaitable<void> track_control_task(Track track, TrackContextHandle engine, ControlOptions options);
asio::awaitable<void> update_track_effects(Track track, TrackContextHandle engine, ControlOptions options);

// Raises the stop flag of the main sink and of every extra sink; a rapid group
// first loses rapid_active and auto_repeat.
void stop_track_audio(const Track& track);

// The volume at `now`: the fade's value while it runs, else `volume`.
float current_fade_gain(const Track& track, Instant now);

// Stores the music end-action record.
void set_track_end_action(RwCell<std::optional<MusicEndAction>>& cell, std::uint8_t phase,
                          std::optional<std::string> text, std::shared_ptr<std::atomic<bool>> alive);

// A stop of a track in the intro phase of a music sequence ends the
// sequence: its alive flag is cleared, so the main part never starts. The
// stop commands (and the object stop) call this for every track they stop.
void end_music_sequence_at_intro(const Track& track);

}  // namespace velmora
