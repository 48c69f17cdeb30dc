// The renderer: timing, tempo, transposition, velocities, gain, banks,
// tails and its error texts, with hand-built files and a tiny sine
// SoundFont (TimGM6mb for the General MIDI checks).
#include "engine/midi/midi_render.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "engine/midi/midi_fixtures.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

using namespace midi_test;
using velmora::test::TempDir;

// Samples are interleaved in stereo, so frame f has its left value at 2 * f. The bounds count
// frames, and an end past the clip is cut to its length: 4800 to 43200 is 0.1 to 0.9 s at 48 kHz.
std::vector<float> left(const RenderedMidi& r, std::size_t from = 0, std::size_t to = SIZE_MAX) {
  std::vector<float> v;
  for (std::size_t f = from; f < r.samples.size() / 2 && f < to; ++f) v.push_back(r.samples[2 * f]);
  return v;
}
std::size_t frames(const RenderedMidi& r) { return r.samples.size() / 2; }
// Which of the sine font's four pitches a clip holds most of.
double loudest_of_font_pitches(const std::vector<float>& x) {
  // Starts at zero and needs a strictly greater power, so a clip with no power at any pitch
  // returns 0, which matches no expected value.
  double best = 0, best_hz = 0;
  for (double hz : {220.0, 440.0, 880.0, 1760.0}) {
    const double p = velmora::test::goertzel_power(x, 48000, hz);
    if (p > best) best = p, best_hz = hz;
  }
  return best_hz;
}
// The synthesizer's effects leave a noise floor far below hearing.
constexpr double kSilence = 1e-6;

class MidiRender : public ::testing::Test {
 protected:
  // Declared before sf because members are initialised in that order, and sf writes its file into
  // this directory.
  TempDir dir{"velmora-midi"};
  std::string sf = write_bytes(dir / "sine.sf2", sine_sf2()).string();

  // Writes the bytes to a file of their own and renders it at 48 kHz without a tail. The tweak
  // runs last, so a test can override any of these settings. An empty soundfont name means the
  // sine font.
  Result<RenderedMidi> render(const Bytes& file, const std::function<void(MidiRenderJob&)>& tweak = {},
                              const std::string& soundfont = "") {
    // Shared by all calls, so a second render in one test does not overwrite the first file.
    static int n = 0;
    const auto path = write_bytes(dir / ("f" + std::to_string(n++) + ".mid"), file);
    MidiRenderJob job;
    job.midi_path = path.string();
    job.soundfont_path = soundfont.empty() ? sf : soundfont;
    job.sample_rate = 48000;
    job.tail_seconds = 0.0f;
    if (tweak) tweak(job);
    return render_midi_file(job);
  }
  // One note of `note` on channel `ch` from 0 to 1 s (480 ticks per beat).
  static Bytes one_note(int note = 69, int ch = 0, int vel = 100) {
    // Without a tempo event the clock runs at 120 bpm, two beats per second, so 960 ticks at 480
    // per beat last one second.
    return smf(0, 480, {Events().on(0, ch, note, vel).off(960, ch, note).end()});
  }
};

TEST_F(MidiRender, Note69SoundsAt440Hz) {
  // The empty name selects the sine font, so that pass runs on every machine; the second runs only
  // where the font is installed.
  for (const std::string& font : {std::string(), std::string(kTimGm)}) {
    if (!font.empty() && !velmora::test::file_exists(font)) continue;
    auto r = render(one_note(), {}, font);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->sample_rate, 48000u);
    EXPECT_EQ(r->channels, 2);
    EXPECT_EQ(frames(*r), 48000u);
    // Leaves out the first and last 0.1 s, so the attack and the end of the clip do not blur the
    // measured pitch.
    const auto body = left(*r, 4800, 43200);
    EXPECT_NEAR(velmora::test::dominant_frequency(body, 48000, 100, 2000, 0.5), 440.0, 2.0) << font;
    EXPECT_GT(velmora::test::rms(body), 0.001) << font;
    EXPECT_FALSE(r->tempo_bpm) << "no tempo event, no override";
  }
}

TEST_F(MidiRender, FirstEventAtTick960KeepsOneSecondOfSilence) {
  auto r = render(smf(0, 480, {Events().on(960, 0, 69).off(480, 0, 69).end()}));
  ASSERT_TRUE(r.ok()) << r.error();
  // The note starts at tick 960 and ends at 1440, so the clip lasts 1.5 s.
  ASSERT_EQ(frames(*r), 72000u);
  EXPECT_LT(velmora::test::peak(left(*r, 0, 48000)), kSilence);
  EXPECT_GT(velmora::test::peak(left(*r, 48000)), 0.01);
}

TEST_F(MidiRender, TempoTrackAndOverride) {
  // Format 1: a tempo track at 60 bpm, a note track with a note at beat 1.
  const Bytes file = smf(1, 480, {Events().tempo(0, 1'000'000).end(), Events().on(480, 0, 69).off(480, 0, 69).end()});
  auto r = render(file);
  ASSERT_TRUE(r.ok()) << r.error();
  // The note ends at tick 960, and at 60 bpm a second holds 480 ticks.
  EXPECT_EQ(frames(*r), 96000u);  // two beats of one second
  ASSERT_TRUE(r->tempo_bpm);
  EXPECT_FLOAT_EQ(*r->tempo_bpm, 60.0f);
  auto onset = velmora::test::onset_time(left(*r), 48000, 0.001);
  ASSERT_TRUE(onset);
  EXPECT_NEAR(*onset, 1.0, 0.01);

  // The override wins over the tempo in the file: two beats at four beats per second last 0.5 s,
  // which is 24000 frames.
  auto fast = render(file, [](MidiRenderJob& j) { j.tempo_bpm = 240.0f; });
  ASSERT_TRUE(fast.ok()) << fast.error();
  EXPECT_EQ(frames(*fast), 24000u);
  EXPECT_FLOAT_EQ(*fast->tempo_bpm, 240.0f);

  // An override of 0 counts as 1 bpm for the clock, and is reported unchanged.
  auto slow =
      render(smf(0, 480, {Events().on(0, 0, 69).off(1, 0, 69).end()}), [](MidiRenderJob& j) { j.tempo_bpm = 0.0f; });
  ASSERT_TRUE(slow.ok()) << slow.error();
  // One tick is 60 / 480 = 0.125 s, or 6000 frames at 48 kHz.
  EXPECT_EQ(frames(*slow), 6000u);  // 60 s per beat / 480
  EXPECT_FLOAT_EQ(*slow->tempo_bpm, 0.0f);

  // The last tempo event in time order wins, whichever track holds it.
  auto last = render(smf(1, 480,
                         {Events().tempo(0, 500'000).tempo(960, 400'000).end(),
                          Events().tempo(480, 1'000'000).on(0, 0, 69).off(960, 0, 69).end()}));
  ASSERT_TRUE(last.ok()) << last.error();
  // The event at tick 960 sets 400,000 microseconds per beat, and 60,000,000 / 400,000 = 150. The
  // second track is stored later in the file, but its tempo falls at tick 480 and so does not win.
  EXPECT_FLOAT_EQ(*last->tempo_bpm, 150.0f);
}

TEST_F(MidiRender, ZeroTempoEventIsIgnored) {
  // 120 bpm stays in force: the note ends after one second.
  auto r = render(smf(0, 480, {Events().tempo(0, 0).on(0, 0, 69).off(960, 0, 69).end()}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(frames(*r), 48000u);
  // The ignored event is not reported either, so the result looks like that of a file without a
  // tempo.
  EXPECT_FALSE(r->tempo_bpm);
  auto after = render(smf(0, 480, {Events().tempo(0, 1'000'000).tempo(0, 0).on(0, 0, 69).off(480, 0, 69).end()}));
  ASSERT_TRUE(after.ok()) << after.error();
  // The zero event leaves the 60 bpm set just before it in force, so one beat lasts a full second.
  EXPECT_EQ(frames(*after), 48000u);
  EXPECT_FLOAT_EQ(*after->tempo_bpm, 60.0f);
}

TEST_F(MidiRender, OneHourCapIsCheckedBeforeSynthesis) {
  // A note off ~2 hours in (120 bpm, 480 ticks per beat: 960 ticks per s).
  const std::uint32_t ticks = 7200u * 960u;
  auto r = render(smf(0, 480, {Events().on(0, 0, 69).off(ticks, 0, 69).end()}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error rendering MIDI: clip would last 7200.0 s, longer than 3600 s");
  // The tail counts too.
  auto tail = render(one_note(), [](MidiRenderJob& j) { j.tail_seconds = 3600.0f; });
  // One second of notes and an hour of tail give 3601 s, over the cap although neither part
  // exceeds it alone.
  ASSERT_FALSE(tail.ok());
  EXPECT_EQ(tail.error(), "Error rendering MIDI: clip would last 3601.0 s, longer than 3600 s");
  // Exactly one hour is allowed (the timeline, without synthesis).
  const std::vector<TimedMidiEvent> ev = {TimedMidiEvent{MidiEventKind::NoteOn, 0, {69, 100}, 0, 3600u * 960u}};
  MidiRenderJob job;
  // The notes already fill the hour, so any tail would push the length past the cap.
  job.tail_seconds = 0.0f;
  EXPECT_EQ(midi_timeline(ev, 480, job).frames, 3600u * 48000u);
}

TEST_F(MidiRender, MetaOnlyFilesAndTempoOnlyFiles) {
  auto meta = render(smf(0, 480, {Events().text(0, "title").text(480, "lyric").end()}));
  ASSERT_FALSE(meta.ok());
  // Text leaves nothing to play, so even the 480 ticks before the second one do not count as a
  // clip. A file with no tracks ends in the same error.
  EXPECT_EQ(meta.error(), "MIDI file contained no playable events");
  auto none = render(smf(0, 480, {}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "MIDI file contained no playable events");
  auto tempo =
      render(smf(0, 480, {Events().tempo(960, 500'000).end()}), [](MidiRenderJob& j) { j.tail_seconds = 0.5f; });
  ASSERT_TRUE(tempo.ok()) << tempo.error();
  // A tempo event does count as playable, so its 960 ticks give one second of silence, followed by
  // the 0.5 s tail.
  EXPECT_EQ(frames(*tempo), 48000u + 24000u);
  EXPECT_LT(velmora::test::peak(tempo->samples), kSilence);
}

TEST_F(MidiRender, ChannelFilterSkipsButAdvancesTime) {
  // Channel 0 plays during the first second and channel 3 during the second, so each half of the
  // clip shows whether its channel was heard.
  const Bytes file = smf(0, 480, {Events().on(0, 0, 69).off(960, 0, 69).on(0, 3, 69).off(960, 3, 69).end()});
  auto only3 = render(file, [](MidiRenderJob& j) { j.channel_filter = 3; });
  ASSERT_TRUE(only3.ok()) << only3.error();
  ASSERT_EQ(frames(*only3), 96000u);
  EXPECT_LT(velmora::test::peak(left(*only3, 0, 48000)), kSilence);
  EXPECT_GT(velmora::test::peak(left(*only3, 48000)), 0.01);
  auto none = render(file, [](MidiRenderJob& j) {
    j.channel_filter = 5;
    j.tail_seconds = 1.0f;
  });
  ASSERT_TRUE(none.ok()) << none.error();
  // No event passes the filter, yet the two seconds of the file and the one-second tail are all
  // kept.
  EXPECT_EQ(frames(*none), 144000u);
  EXPECT_LT(velmora::test::peak(none->samples), kSilence);
}

TEST_F(MidiRender, Transposition) {
  // Halves round away from zero, NaN counts as no transposition, and values beyond the range of a
  // 32-bit integer stop at its limits.
  EXPECT_EQ(midi_transpose_semitones(-0.5f), -1);
  EXPECT_EQ(midi_transpose_semitones(0.5f), 1);
  EXPECT_EQ(midi_transpose_semitones(2.4f), 2);
  EXPECT_EQ(midi_transpose_semitones(NAN), 0);
  EXPECT_EQ(midi_transpose_semitones(1e20f), INT32_MAX);
  EXPECT_EQ(midi_transpose_semitones(-1e20f), INT32_MIN);
  // 12 up drops 116..127, note-ons and note-offs alike.
  auto high = render(one_note(116), [](MidiRenderJob& j) { j.transpose = 12.0f; });
  ASSERT_TRUE(high.ok()) << high.error();
  // 116 + 12 = 128 is past the last key, so the note is dropped, but its note off still sets the
  // length of the clip.
  EXPECT_EQ(frames(*high), 48000u);
  EXPECT_LT(velmora::test::peak(high->samples), kSilence);
  // 115 + 12 = 127 is the highest key that still plays.
  auto in_range = render(one_note(115), [](MidiRenderJob& j) { j.transpose = 12.0f; });
  ASSERT_TRUE(in_range.ok());
  EXPECT_GT(velmora::test::peak(in_range->samples), 0.01);
  // -0.5 rounds to -1: note 70 sounds as 69.
  auto down = render(one_note(70), [](MidiRenderJob& j) { j.transpose = -0.5f; });
  ASSERT_TRUE(down.ok());
  EXPECT_NEAR(velmora::test::dominant_frequency(left(*down, 4800, 43200), 48000, 100, 2000, 0.5), 440.0, 2.0);
}

TEST_F(MidiRender, VelocityZeroEndsANoteAndScaleZeroPlaysQuietly) {
  // The scaled velocity stays within 1 to 127. The lower limit matters because a note-on of
  // velocity 0 ends a note: without it, a scale of 0 would turn notes on into notes off.
  EXPECT_EQ(midi_scaled_velocity(100, 0.0f), 1);
  EXPECT_EQ(midi_scaled_velocity(100, -3.0f), 1);
  EXPECT_EQ(midi_scaled_velocity(100, NAN), 1);
  EXPECT_EQ(midi_scaled_velocity(100, 2.0f), 127);
  EXPECT_EQ(midi_scaled_velocity(101, 0.5f), 51);  // 50.5 rounds away from zero
  // A note-on of velocity 0 at 0.5 s, then a program change at 1.5 s.
  auto r = render(smf(0, 480, {Events().on(0, 0, 69).on(480, 0, 69, 0).program(960, 0, 0).end()}));
  ASSERT_TRUE(r.ok()) << r.error();
  // The note ends at tick 480, but the program change at tick 1440 stretches the clip to 1.5 s,
  // leaving room to check that the sound has stopped.
  ASSERT_EQ(frames(*r), 72000u);
  EXPECT_GT(velmora::test::rms(left(*r, 0, 24000)), 0.01);
  // Measured from 0.75 s, which gives the release a quarter of a second to fade.
  EXPECT_LT(velmora::test::peak(left(*r, 36000, 72000)), 0.001) << "the note was released at 0.5 s";
  auto loud = render(one_note());
  auto quiet = render(one_note(), [](MidiRenderJob& j) { j.velocity_scale = 0.0f; });
  ASSERT_TRUE(loud.ok() && quiet.ok());
  const double rl = velmora::test::rms(left(*loud, 4800)), rq = velmora::test::rms(left(*quiet, 4800));
  EXPECT_GT(rq, 0.0) << "velocity 1 still sounds";
  EXPECT_LT(rq, rl / 10);
}

TEST_F(MidiRender, VolumeControllerScalesTheOutput) {
  const Bytes file = smf(0, 480, {Events().cc(0, 0, 7, 64).on(0, 0, 69).off(960, 0, 69).end()});
  auto plain = render(file);
  // Both renders contain the same controller event, so whatever the synthesizer does with it
  // cancels out. Naming the controller in volume_cc adds only the factor 64 / 127.
  auto gained = render(file, [](MidiRenderJob& j) { j.volume_cc = 7; });
  ASSERT_TRUE(plain.ok() && gained.ok());
  ASSERT_EQ(plain->samples.size(), gained->samples.size());
  const float g = 64.0f / 127.0f;
  EXPECT_NEAR(g, 0.504f, 0.001f);
  // Keeps the largest difference over both channels, so a gain applied late or to one side only
  // would show up.
  double worst = 0;
  for (std::size_t i = 0; i < plain->samples.size(); ++i)
    worst = std::max(worst, static_cast<double>(std::fabs(gained->samples[i] - plain->samples[i] * g)));
  EXPECT_LT(worst, 1e-6);
  EXPECT_GT(velmora::test::rms(plain->samples), 0.001);
  // Another controller number leaves the gain alone.
  auto other = render(file, [](MidiRenderJob& j) { j.volume_cc = 11; });
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->samples, plain->samples);
}

TEST_F(MidiRender, TailFrames) {
  for (float tail : {1.0f, 0.0f, -2.0f, NAN}) {
    auto r = render(one_note(), [&](MidiRenderJob& j) { j.tail_seconds = tail; });
    ASSERT_TRUE(r.ok()) << r.error();
    // Negative and NaN tails count as no tail. NaN also compares unequal to 1.0f, so that row
    // expects 48000 frames.
    EXPECT_EQ(frames(*r), tail == 1.0f ? 96000u : 48000u) << tail;
  }
  EXPECT_EQ(midi_gap_frames(1.0 / 3.0, 48000), 16000u);
  EXPECT_EQ(midi_gap_frames(0.00001, 48000), 1u);  // each gap rounds up
  EXPECT_EQ(midi_gap_frames(-1, 48000), 0u);
  EXPECT_EQ(midi_gap_frames(NAN, 48000), 0u);
}

TEST_F(MidiRender, BankSelectAndPercussion) {
  struct Case {
    const char* what;
    Events track;
    double hz;
  };
  // The bank is controller 0 times 128 plus controller 32: 1 * 128 + 2 = 130. Each preset in the
  // font has its own pitch, so the expected frequency tells which bank and program were used.
  const std::vector<Case> cases = {
      {"bank 0 program 1", Events().program(0, 0, 1), 880},
      {"controllers 0 and 32 select bank 130", Events().cc(0, 0, 0, 1).cc(0, 0, 32, 2).program(0, 0, 5), 220},
      {"a program change alone uses bank 0", Events().program(0, 0, 0), 440},
      {"channel 9 starts in the percussion bank", Events(), 1760},
      {"a program change on channel 9 stays there", Events().program(0, 9, 0), 1760},
      {"a bank the file selects on channel 9 wins", Events().cc(0, 9, 0, 0).program(0, 9, 0), 440},
  };
  for (const auto& c : cases) {
    // The channel is taken from the wording of the row, so a description must contain "channel 9"
    // exactly when its note belongs there.
    const int ch = std::string(c.what).find("channel 9") != std::string::npos ? 9 : 0;
    // The rows are const, so the note is added to a copy. Its delta of 0 puts it right after the
    // row's own events, which therefore act before it sounds.
    Events t = c.track;
    t.on(0, ch, 69).off(960, ch, 69).end();
    auto r = render(smf(0, 480, {t}));
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    // Exact comparison works because the function returns one of its listed frequencies and not a
    // measured value.
    EXPECT_EQ(loudest_of_font_pitches(left(*r, 4800, 43200)), c.hz) << c.what;
  }
  // Without a percussion bank channel 9 plays bank 0.
  const std::string plain = write_bytes(dir / "plain.sf2", sine_sf2({{0, 0, 69}})).string();
  auto r = render(one_note(69, 9), {}, plain);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(loudest_of_font_pitches(left(*r, 4800, 43200)), 440.0);
}

TEST_F(MidiRender, PercussionOnGeneralMidiFont) {
  if (!velmora::test::file_exists(kTimGm)) GTEST_SKIP() << "TimGM6mb not installed";
  // A snare hit on channel 9 is noise, not the piano's clear partials.
  auto drum = render(one_note(38, 9), {}, kTimGm);
  auto piano = render(one_note(38, 0), {}, kTimGm);
  ASSERT_TRUE(drum.ok() && piano.ok());
  // Key, velocity and timing are the same in both clips, so only the channel can make them differ.
  EXPECT_NE(drum->samples, piano->samples);
  EXPECT_GT(velmora::test::rms(left(*drum, 0, 4800)), 0.001);
}

TEST_F(MidiRender, TimecodeDivision) {
  // 25 frames per second, 40 ticks per frame: 1000 ticks per beat.
  const std::uint16_t div = static_cast<std::uint16_t>((0x100 - 25) << 8 | 40);
  auto r = render(smf(0, div, {Events().on(0, 0, 69).off(1000, 0, 69).end()}));
  ASSERT_TRUE(r.ok()) << r.error();
  // The ticks of one timecode second are taken as one beat, so the tempo still applies: 1000 ticks
  // at 120 bpm last 0.5 s.
  EXPECT_EQ(frames(*r), 24000u);
  // A stored rate of 29 stands for 29.97 frames per second, and the product is rounded to a whole
  // number of ticks.
  MidiDivision d{true, 0, 29, 10};
  EXPECT_EQ(*midi_ticks_per_beat(d), 300u);  // 10 x 29.97 = 299.7
  d = {true, 0, 30, 0};
  EXPECT_EQ(midi_ticks_per_beat(d).error(), "Invalid MIDI timecode timing");
  d = {false, 0, 0, 0};
  EXPECT_EQ(midi_ticks_per_beat(d).error(), "Invalid MIDI ticks-per-quarter value of 0");
  // The parser lets a division of 0 through, so the renderer has to reject it before converting
  // ticks to time.
  auto zero = render(smf(0, 0, {Events().on(0, 0, 69).end()}));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Invalid MIDI ticks-per-quarter value of 0");
}

TEST_F(MidiRender, RmidWithAnOddChunk) {
  Bytes body;
  put_text(body, "RMID");
  put(body, riff_chunk("INFO", Bytes{1, 2, 3}));  // odd: one pad byte follows
  // An empty data chunk does not end the search: the renderer must go on to the next one, which
  // holds the file.
  put(body, riff_chunk("data", Bytes{}));         // empty: passed over
  put(body, riff_chunk("data", one_note()));
  auto r = render(riff_chunk("RIFF", body));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(frames(*r), 48000u);
  EXPECT_GT(velmora::test::peak(r->samples), 0.01);
}

TEST_F(MidiRender, ReadAndLoadFailures) {
  const std::string missing = (dir / "none.mid").string();
  // The job is filled in by hand because render() writes the MIDI file itself and so could not
  // point at a missing or odd path.
  MidiRenderJob job;
  job.midi_path = missing;
  job.soundfont_path = sf;
  auto r = render_midi_file(job);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Error reading MIDI file '" + missing + "': No such file or directory (os error 2)");

  job.midi_path = dir.path().string();
  EXPECT_EQ(render_midi_file(job).error(),
            "Error reading MIDI file '" + job.midi_path + "': Is a directory (os error 21)");

  // A named pipe would block a whole read; it is refused at once.
  const std::string fifo = (dir / "pipe.mid").string();
  // No process opens the pipe for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  job.midi_path = fifo;
  EXPECT_EQ(render_midi_file(job).error(), "Error reading MIDI file '" + fifo + "': not a regular file");

  // A sparse file over 64 MiB is refused before it is read.
  const std::string big = (dir / "big.mid").string();
  write_bytes(big, one_note());
  // One byte over the limit is the smallest size to be refused. The file still starts with a valid
  // MIDI file, so the error can come only from its size.
  ASSERT_EQ(::truncate(big.c_str(), static_cast<off_t>(kMaxMidiFileBytes + 1)), 0);
  job.midi_path = big;
  EXPECT_EQ(render_midi_file(job).error(), "Error reading MIDI file '" + big + "': file is larger than 64 MiB");

  // Not a MIDI file.
  job.midi_path = write_bytes(dir / "text.mid", Bytes{'h', 'e', 'l', 'l', 'o'}).string();
  EXPECT_EQ(render_midi_file(job).error(),
            "Error parsing MIDI file '" + job.midi_path + "': invalid midi: not a midi file");

  // SoundFonts that cannot be loaded.
  const std::string good = write_bytes(dir / "good.mid", one_note()).string();
  // The MIDI file is valid from here on, so the errors below come from the SoundFont.
  job.midi_path = good;
  // In turn a missing file, a directory, the named pipe and a MIDI file that is no SoundFont.
  for (const std::string& font : {(dir / "none.sf2").string(), dir.path().string(), fifo, good}) {
    job.soundfont_path = font;
    auto e = render_midi_file(job);
    ASSERT_FALSE(e.ok()) << font;
    // rfind with position 0 matches only at the start. The rest of the message comes from the
    // library and is left open.
    EXPECT_EQ(e.error().rfind("Error loading soundfont '" + font + "': Fluidlite error: ", 0), 0u) << e.error();
  }
  // The explicit length of 3 keeps the zero byte inside the string. A C string would end after "a"
  // and name another file, so the path is rejected, and the message repeats it in full.
  job.soundfont_path = std::string("a\0b", 3);
  EXPECT_EQ(render_midi_file(job).error(), "Error loading soundfont '" + job.soundfont_path + "': Invalid path");
}

}  // namespace
}  // namespace velmora
