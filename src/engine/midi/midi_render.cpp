/*
 * Turns a MIDI file into an interleaved stereo float clip by playing its events through
 * FluidSynth. render_midi_file reads and parses the file, works out the ticks per beat and passes
 * the events to render_parsed. That sorts them by tick, measures the clip in a dry pass, charges
 * the memory, loads the SoundFont, then alternates between synthesizing the gap before an event
 * and applying the event. Both passes share MidiClock and midi_gap_frames, so a timing change must
 * reach both or the planned length no longer fits the samples.
 */
#include "engine/midi/midi_render.hpp"

#include <fcntl.h>
#include <fluidsynth.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <new>

#include "base/float_text.hpp"
#include "base/text.hpp"
#include "engine/loading/decode.hpp"

namespace velmora {

namespace {

// FluidSynth reports errors only through its global log function. Each
// render is synchronous on its own pool thread, so the last error of the
// calling thread is the one that belongs to the call that just failed.
thread_local std::string t_fluid_error;

// A null message becomes an empty text, because assigning a null pointer to a std::string is
// undefined.
void keep_fluid_error(int, const char* message, void*) { t_fluid_error = message ? message : ""; }

// The log handlers are process-wide, so they are set once even when several renders start
// together. Levels below error get no handler, which keeps warnings from overwriting the stored
// error text.
void install_fluid_log() {
  static std::once_flag once;
  std::call_once(once, [] {
    fluid_set_log_function(FLUID_PANIC, keep_fluid_error, nullptr);
    fluid_set_log_function(FLUID_ERR, keep_fluid_error, nullptr);
    fluid_set_log_function(FLUID_WARN, nullptr, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, nullptr, nullptr);
  });
}

enum class FluidFault { Allocation, InvalidPath, Reported };

// Reported uses whatever t_fluid_error holds at that moment, so the text must be built before the
// next FluidSynth call or clear on this thread.
std::string fluidlite_error_text(FluidFault f) {
  switch (f) {
    case FluidFault::Allocation: return "Allocation error";
    case FluidFault::InvalidPath: return "Invalid path";
    case FluidFault::Reported: break;
  }
  return "Fluidlite error: " + t_fluid_error;
}

struct SettingsDeleter {
  void operator()(fluid_settings_t* s) const { delete_fluid_settings(s); }
};
struct SynthDeleter {
  void operator()(fluid_synth_t* s) const { delete_fluid_synth(s); }
};

// Compares b with the room left above a, since a + b could already have wrapped by the time it was
// tested.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Seconds per tick and the tempo in force, changed by tempo events unless
// the job overrides the tempo. A tempo event of 0 us per quarter note would
// make every later gap empty; it is ignored.
struct MidiClock {
  double seconds_per_tick;
  // Stays empty while neither the job nor the file gives a tempo, although the clock then runs at
  // 120 beats per minute.
  std::optional<float> tempo_bpm;
  std::uint32_t ticks_per_beat;
  bool overridden;

  // Without an override a beat lasts 0.5 s, so 480 ticks per beat give about 0.00104 s per tick.
  // An override below 1, or NaN, is timed as 1 beat per minute, while tempo_bpm keeps the value as
  // given. tpb must not be zero.
  MidiClock(std::uint32_t tpb, const std::optional<float>& override_bpm)
      : seconds_per_tick((override_bpm ? 60.0 / std::fmax(static_cast<double>(*override_bpm), 1.0) : 0.5) / tpb),
        tempo_bpm(override_bpm),
        ticks_per_beat(tpb),
        overridden(override_bpm.has_value()) {}

  void on_tempo(std::uint32_t us_per_quarter) {
    if (overridden || us_per_quarter == 0) return;
    // With 480 ticks per beat, 600000 us gives 0.6 / 480 = 0.00125 s per tick, and 100 beats per
    // minute below.
    seconds_per_tick = (static_cast<double>(us_per_quarter) / 1'000'000.0) / ticks_per_beat;
    tempo_bpm = static_cast<float>(60'000'000.0 / static_cast<double>(us_per_quarter));
  }
  double gap_seconds(std::uint64_t ticks) const { return static_cast<double>(ticks) * seconds_per_tick; }
};

std::string one_decimal(double v) { return fixed_decimal_text(v, 1); }

// Whether the SoundFont has any preset in the percussion bank.
bool has_percussion_bank(fluid_synth_t* synth, int sfid) {
  fluid_sfont_t* sf = fluid_synth_get_sfont_by_id(synth, sfid);
  if (!sf) return false;
  fluid_sfont_iteration_start(sf);
  while (fluid_preset_t* p = fluid_sfont_iteration_next(sf))
    if (fluid_preset_get_banknum(p) == 128) return true;
  return false;
}

constexpr int kDrumChannel = 9;
constexpr int kDrumBank = 128;

Result<RenderedMidi> render_parsed(const MidiRenderJob& job, std::vector<TimedMidiEvent> events, std::uint32_t tpb) {
  // The sort must be stable: events on the same tick keep their file order, so a bank controller
  // written just before a program change still precedes it.
  std::stable_sort(events.begin(), events.end(),
                   [](const TimedMidiEvent& a, const TimedMidiEvent& b) { return a.tick < b.tick; });
  const std::uint32_t rate = job.sample_rate;
  const MidiTimeline plan = midi_timeline(events, tpb, job);
  // Compared as doubles, so a saturated frame count is caught here too, before it reaches the byte
  // arithmetic below. At 48000 Hz the limit is 172,800,000 frames.
  if (static_cast<double>(plan.frames) > kMaxMidiClipSeconds * rate) {
    return err("Error rendering MIDI: clip would last " + one_decimal(static_cast<double>(plan.frames) / rate) +
               " s, longer than 3600 s");
  }

  // The clip and the SoundFont's samples (the synthesizer reads the file
  // into memory) are charged before either is made.
  MemoryCharge clip_charge, soundfont_charge;
  if (job.memory) {
    const std::string what = "the MIDI render of '" + job.midi_path + "'";
    auto clip = job.memory->charge(plan.frames * 2 * sizeof(float), what);
    if (!clip) return err(clip.error());
    clip_charge = std::move(clip.value());
    // A failed stat charges nothing and is not reported here; loading the SoundFont below produces
    // the error.
    struct stat sf {};
    if (::stat(job.soundfont_path.c_str(), &sf) == 0 && S_ISREG(sf.st_mode)) {
      auto font = job.memory->charge(static_cast<std::uint64_t>(sf.st_size), what);
      if (!font) return err(font.error());
      soundfont_charge = std::move(font.value());
    }
  }

  install_fluid_log();
  t_fluid_error.clear();
  std::unique_ptr<fluid_settings_t, SettingsDeleter> settings(new_fluid_settings());
  if (!settings) return err("Error creating FluidLite settings: " + fluidlite_error_text(FluidFault::Allocation));
  // The synthesizer takes its sample rate from the settings when it is created, so this has to
  // come before new_fluid_synth.
  if (fluid_settings_get_type(settings.get(), "synth.sample-rate") == FLUID_NUM_TYPE) {
    if (fluid_settings_setnum(settings.get(), "synth.sample-rate", static_cast<double>(rate)) != FLUID_OK)
      return err("Error configuring synth sample rate");
  }
  // One thread: the render already has its own pool thread.
  fluid_settings_setint(settings.get(), "synth.cpu-cores", 1);
  // Declared after the settings so that it is destroyed first; the synthesizer must not outlive
  // the settings it was made from.
  std::unique_ptr<fluid_synth_t, SynthDeleter> synth(new_fluid_synth(settings.get()));
  if (!synth) return err("Error creating FluidLite synth: " + fluidlite_error_text(FluidFault::Allocation));

  const std::string load_error = "Error loading soundfont '" + job.soundfont_path + "': ";
  // c_str() would end at the embedded NUL and name a different file.
  if (job.soundfont_path.find('\0') != std::string::npos)
    return err(load_error + fluidlite_error_text(FluidFault::InvalidPath));
  // Only a regular file is handed over: opening a named pipe or a device
  // would block this thread or read without end.
  struct stat st {};
  if (::stat(job.soundfont_path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Stored as if FluidSynth had reported it, so that this refusal reads like its own load
    // errors.
    t_fluid_error = S_ISDIR(st.st_mode) ? os_error_text(EISDIR) : "not a regular file";
    return err(load_error + fluidlite_error_text(FluidFault::Reported));
  }
  t_fluid_error.clear();
  const int sfid = fluid_synth_sfload(synth.get(), job.soundfont_path.c_str(), 1);
  if (sfid < 0) return err(load_error + fluidlite_error_text(FluidFault::Reported));

  // General MIDI plays drums on channel 10 (index 9) from the percussion
  // bank; a file that selects a bank there gets that bank.
  const bool drums = has_percussion_bank(synth.get(), sfid);
  // Gives each channel a starting preset, program 0, for files that play notes before any program
  // change. A selection that fails does not end the render.
  for (int ch = 0; ch < 16; ++ch)
    (void)fluid_synth_program_select(synth.get(), ch, sfid, ch == kDrumChannel && drums ? kDrumBank : 0, 0);

  RenderedMidi out;
  out.sample_rate = rate;
  out.channels = 2;
  // Two floats per planned frame, so the appends in render_synth_seconds need not move the growing
  // clip.
  out.samples.reserve(static_cast<std::size_t>(plan.frames) * 2);

  const std::int32_t transpose = midi_transpose_semitones(job.transpose);
  std::array<std::uint8_t, 16> msb{}, lsb{};
  // Tells a bank chosen as 0 apart from no choice at all, which the drum channel needs below.
  std::array<bool, 16> bank_selected{};
  MidiClock clock(tpb, job.tempo_bpm);
  float gain = 1.0f;
  std::uint64_t prev = 0;
  fluid_synth_t* s = synth.get();
  for (const TimedMidiEvent& e : events) {
    // The gap is rendered before the event is applied, so it sounds with the notes, tempo and gain
    // that were in force during it. Events on the same tick add no audio between them.
    if (e.tick > prev) {
      auto r = render_synth_seconds(s, rate, out.samples, clock.gap_seconds(e.tick - prev), gain);
      if (!r.ok()) return err(r.error());
    }
    prev = e.tick;
    // Filtering only after the gap is rendered keeps the muted channels' time in the clip and
    // matches midi_timeline, which ignores the filter. Tempo events pass because they govern all
    // channels.
    if (job.channel_filter && e.kind != MidiEventKind::Tempo && e.channel != *job.channel_filter) continue;
    const int ch = e.channel;
    switch (e.kind) {
      case MidiEventKind::NoteOn:
      case MidiEventKind::NoteOff: {
        // Added in 64 bits because the transpose may be saturated: 60 + 2147483647 would overflow
        // an int.
        const std::int64_t k = static_cast<std::int64_t>(e.data[0]) + transpose;
        // Notes moved out of range are dropped, not clamped. A note's on and off are shifted
        // equally, so both are dropped together.
        if (k < 0 || k > 127) break;
        // In MIDI a note-on with velocity 0 means note-off. It is tested on the stored velocity,
        // because midi_scaled_velocity would raise 0 to 1 and start a note.
        if (e.kind == MidiEventKind::NoteOff || e.data[1] == 0)
          (void)fluid_synth_noteoff(s, ch, static_cast<int>(k));
        else
          (void)fluid_synth_noteon(s, ch, static_cast<int>(k), midi_scaled_velocity(e.data[1], job.velocity_scale));
        break;
      }
      case MidiEventKind::ProgramChange: {
        // The two bank bytes hold 7 bits each: 1 and 2 select bank 1 * 128 + 2 = 130.
        int bank = msb[ch] * 128 + lsb[ch];
        if (ch == kDrumChannel && drums && !bank_selected[ch]) bank = kDrumBank;
        (void)fluid_synth_program_select(s, ch, sfid, bank, e.data[0]);
        break;
      }
      case MidiEventKind::Controller:
        // Bank bytes are only remembered here; the next program change on the channel combines
        // them into the bank it selects.
        if (e.data[0] == 0) msb[ch] = e.data[1], bank_selected[ch] = true;
        if (e.data[0] == 32) lsb[ch] = e.data[1], bank_selected[ch] = true;
        (void)fluid_synth_cc(s, ch, e.data[0], e.data[1]);
        // One gain covers the whole mix, whichever unfiltered channel sent the controller, and
        // applies from the next gap on. A value of 127 gives 1.0 and 64 about 0.5. The controller
        // has also gone to the synthesizer above.
        if (job.volume_cc && *job.volume_cc == e.data[0]) gain = std::min(e.data[1] / 127.0f, 2.0f);
        break;
      case MidiEventKind::PitchBend: (void)fluid_synth_pitch_bend(s, ch, e.bend()); break;
      case MidiEventKind::Tempo: clock.on_tempo(e.tempo); break;
    }
  }
  // The tail lets released notes fade out. fmax turns a negative or NaN length into 0, as
  // midi_timeline does.
  auto r = render_synth_seconds(s, rate, out.samples, std::fmax(static_cast<double>(job.tail_seconds), 0.0), gain);
  if (!r.ok()) return err(r.error());
  out.tempo_bpm = clock.tempo_bpm;
  // The clip's charge leaves with its samples, while the SoundFont's stays local to this call.
  out.charge = std::move(clip_charge);
  return out;
}

}  // namespace

Result<std::vector<std::uint8_t>> read_midi_file(const std::string& path) {
  auto fail = [&](const std::string& why) { return err("Error reading MIDI file '" + path + "': " + why); };
  auto fd_r = open_read_only(path);
  if (!fd_r.ok()) return fail(fd_r.error());
  const int fd = *fd_r;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Checks the opened descriptor, not the path, so the answer holds for the very file that is
  // read.
  if (::fstat(fd, &st) != 0) return fail(os_error_text(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxMidiFileBytes) return fail("file is larger than 64 MiB");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // The file may change while it is read: never past the limit.
  while (true) {
    // A full buffer must grow before the next read, since a read of 0 bytes would look like the
    // end of the file. The cap of one byte over the limit makes an oversized file detectable. A
    // 100-byte file fills its buffer, grows it to 65636, reads 0 and is cut back to 100.
    if (got == bytes.size()) {
      if (bytes.size() > kMaxMidiFileBytes) return fail("file is larger than 64 MiB");
      bytes.resize(std::min<std::size_t>(bytes.size() + 65536, kMaxMidiFileBytes + 1));
    }
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

Result<std::uint32_t> midi_ticks_per_beat(const MidiDivision& d) {
  if (!d.timecode) {
    if (d.ticks_per_quarter == 0) return err("Invalid MIDI ticks-per-quarter value of 0");
    return static_cast<std::uint32_t>(d.ticks_per_quarter);
  }
  if (d.ticks_per_frame == 0) return err("Invalid MIDI timecode timing");
  const float fps = d.frames_per_second == 29 ? 29.97f : static_cast<float>(d.frames_per_second);
  // For example, 25 frames of 40 ticks give 1000, and a stored 29 with 80 ticks gives 2397.6,
  // rounded to 2398.
  const float v = std::round(static_cast<float>(d.ticks_per_frame) * fps);
  // A frame rate of 0 ends here, so the result is never 0 and MidiClock can divide by it.
  if (!(v >= 1.0f)) return 1u;
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

std::int32_t midi_transpose_semitones(float t) {
  if (std::isnan(t)) return 0;
  const float r = std::round(t);
  // As a float this constant is 2147483648, so every value that passes both tests fits the cast.
  if (r >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (r <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::uint8_t midi_scaled_velocity(std::uint8_t velocity, float scale) {
  // NaN is tested first because std::max(NaN, 0.0f) would return NaN.
  const float s = std::isnan(scale) ? 0.0f : std::max(scale, 0.0f);
  const float v = std::round(static_cast<float>(velocity) * s);
  // The lower bound of 1 keeps a scaled note-on from becoming a note-off. Velocity 100 gives 50 at
  // scale 0.5, 127 at scale 2 and 1 at scale 0.
  return static_cast<std::uint8_t>(std::clamp(v, 1.0f, 127.0f));
}

std::uint64_t midi_gap_frames(double seconds, std::uint32_t rate) {
  if (!(seconds > 0.0)) return 0;
  // Rounds up, so any positive duration yields at least one frame: 0.00001 s at 48000 Hz is 0.48,
  // hence 1.
  const double f = std::ceil(seconds * rate);
  if (f >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(f);
}

// Repeats the render loop's order, gap first and tempo change after. Each gap is rounded up on its
// own, so two gaps of half a frame count as 2 frames; rounding the total instead would fall short
// of the render.
MidiTimeline midi_timeline(std::span<const TimedMidiEvent> events, std::uint32_t tpb, const MidiRenderJob& job) {
  MidiClock clock(tpb, job.tempo_bpm);
  MidiTimeline t;
  std::uint64_t prev = 0;
  for (const TimedMidiEvent& e : events) {
    if (e.tick > prev) t.frames = sat_add(t.frames, midi_gap_frames(clock.gap_seconds(e.tick - prev), job.sample_rate));
    prev = e.tick;
    if (e.kind == MidiEventKind::Tempo) clock.on_tempo(e.tempo);
  }
  t.frames = sat_add(t.frames, midi_gap_frames(std::fmax(static_cast<double>(job.tail_seconds), 0.0), job.sample_rate));
  t.tempo_bpm = clock.tempo_bpm;
  return t;
}

Result<void> render_synth_seconds(fluid_synth_t* synth, std::uint32_t rate, std::vector<float>& out, double seconds,
                                  float gain) {
  std::uint64_t remaining = midi_gap_frames(seconds, rate);
  std::array<float, 1024> left, right;
  while (remaining > 0) {
    // 2500 frames, for instance, are made as blocks of 1024, 1024 and 452.
    const int n = static_cast<int>(std::min<std::uint64_t>(remaining, left.size()));
    std::fill_n(left.begin(), n, 0.0f);
    std::fill_n(right.begin(), n, 0.0f);
    t_fluid_error.clear();
    if (fluid_synth_write_float(synth, n, left.data(), 0, 1, right.data(), 0, 1) != FLUID_OK)
      return err("Error rendering MIDI audio: " + fluidlite_error_text(FluidFault::Reported));
    const std::size_t at = out.size();
    out.resize(at + 2 * static_cast<std::size_t>(n));
    // Taken after the resize, which may move the storage.
    float* d = out.data() + at;
    for (int i = 0; i < n; ++i) {
      d[2 * i] = left[i] * gain;
      d[2 * i + 1] = right[i] * gain;
    }
    remaining -= static_cast<std::uint64_t>(n);
  }
  return {};
}

Result<RenderedMidi> render_midi_file(const MidiRenderJob& job) {
  // Allocation failures anywhere in the read, parse or render become an error result instead of
  // leaving this function as exceptions.
  try {
    auto bytes = read_midi_file(job.midi_path);
    if (!bytes.ok()) return err(bytes.error());
    auto parsed = parse_midi(*bytes);
    if (!parsed.ok()) return err("Error parsing MIDI file '" + job.midi_path + "': " + parsed.error());
    bytes.value() = {};
    auto tpb = midi_ticks_per_beat(parsed->division);
    if (!tpb.ok()) return err(tpb.error());
    if (parsed->tracks == 0 || parsed->events.empty()) return err("MIDI file contained no playable events");
    return render_parsed(job, std::move(parsed->events), *tpb);
  } catch (const std::bad_alloc&) {
    return err("Error rendering MIDI: out of memory");
  } catch (const std::length_error&) {
    return err("Error rendering MIDI: out of memory");
  }
}

}  // namespace velmora
