// The midi command: request defaults, SoundFont resolution, the render on
// the blocking pool, the tempo, the export and the track start.
#include "engine/midi/midi_command.hpp"

#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "engine/effects/processors/reverb.hpp"
#include "engine/effects/processors/soft_clipper.hpp"
#include "engine/effects/track_chains.hpp"
#include "engine/midi/midi_export.hpp"
#include "engine/midi/midi_fixtures.hpp"
#include "engine/tracks/track_test_env.hpp"
#include "support/velmora_test.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using namespace midi_test;

// Copies the bytes because the offset may not be aligned for a 32-bit read. The result is in the
// machine's own byte order, so the comparisons below hold on little-endian machines. The caller
// must leave four bytes after at.
std::uint32_t le32_at(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(MidiRequest, RowDefaultsAndConversions) {
  Command c;
  // An empty Command shows the defaults: full volume, one second of tail, the limiter on, and
  // neither reverb nor channel filter.
  MidiRequest r = midi_request_from_command(c);
  EXPECT_EQ(r.play.name, "");
  EXPECT_EQ(r.play.file, "");
  EXPECT_FLOAT_EQ(r.play.volume, 1.0f);
  EXPECT_FLOAT_EQ(r.play.fadein, 0.0f);
  EXPECT_FLOAT_EQ(r.play.pan, 0.0f);
  EXPECT_FLOAT_EQ(r.play.pitch, 0.0f);
  EXPECT_FLOAT_EQ(r.velocity_scale, 1.0f);
  EXPECT_FLOAT_EQ(r.tail, 1.0f);
  EXPECT_FALSE(r.reverb);
  EXPECT_FALSE(r.channel);
  EXPECT_TRUE(r.limiter);
  EXPECT_FALSE(r.loop);

  // Mix and damp alone do not ask for a reverb; the room value is what switches it on.
  c.midi_reverb_mix = 0.5f;
  c.midi_reverb_damp = 0.9f;
  EXPECT_FALSE(midi_request_from_command(c).reverb) << "no room, no reverb";
  c = Command{};
  // With the room given, the missing values are filled in: 0.2 for damp and 0.25 for mix.
  c.midi_reverb_room = 0.8f;
  r = midi_request_from_command(c);
  ASSERT_TRUE(r.reverb);
  EXPECT_FLOAT_EQ(r.reverb->room, 0.8f);
  EXPECT_FLOAT_EQ(r.reverb->damp, 0.2f);
  EXPECT_FLOAT_EQ(r.reverb->mix, 0.25f);

  // Channels wrap at 16 and are not refused: 25 becomes 9, 16 becomes 0 and 255 becomes 15.
  for (auto [given, used] : {std::pair{9, 9}, {25, 9}, {16, 0}, {255, 15}}) {
    c.midi_channel = static_cast<std::uint8_t>(given);
    EXPECT_EQ(midi_request_from_command(c).channel, used) << given;
  }
  c.semitones = 3.0f;
  EXPECT_FLOAT_EQ(midi_request_from_command(c).play.pitch, 3.0f);
  // The semitones of 3 are still set here, so both fields compete.
  c.pitch = -2.0f;
  EXPECT_FLOAT_EQ(midi_request_from_command(c).play.pitch, -2.0f) << "pitch wins over semitones";
  c.midi_limiter = false;
  EXPECT_FALSE(midi_request_from_command(c).limiter);
  c.midi_limiter = true;
  EXPECT_TRUE(midi_request_from_command(c).limiter);

  MidiRequest q;
  q.play.file = "song.mid";
  q.play.pitch = 2.5f;
  q.channel = 4;
  q.volume_cc = 11;
  q.tempo = 90.0f;
  q.tail = 0.25f;
  q.velocity_scale = 0.5f;
  // The job takes its transposition from the play request's pitch and its SoundFont from the
  // second argument, which is the resolved path.
  const MidiRenderJob j = midi_render_job(q, "/sf/a.sf2");
  EXPECT_EQ(j.midi_path, "song.mid");
  EXPECT_EQ(j.soundfont_path, "/sf/a.sf2");
  // The request has no sample rate of its own; the job sets 48000.
  EXPECT_EQ(j.sample_rate, 48000u);
  EXPECT_FLOAT_EQ(j.transpose, 2.5f);
  EXPECT_EQ(j.channel_filter, 4);
  EXPECT_EQ(j.volume_cc, 11);
  EXPECT_EQ(j.tempo_bpm, 90.0f);
  EXPECT_FLOAT_EQ(j.tail_seconds, 0.25f);
  EXPECT_FLOAT_EQ(j.velocity_scale, 0.5f);
}

TEST(MidiExport, TwoSecondClipLayout) {
  velmora::test::TempDir dir("velmora-midi");
  RenderedMidi clip;
  // One second is 48000 frames of two channels, or 96000 floats. Two seconds make 192000 floats,
  // which are 768000 bytes.
  clip.samples.resize(2 * 96000);
  // A repeating ramp from -0.5 to just under 0.5, so lost or shifted samples fail the byte
  // comparison below.
  for (std::size_t i = 0; i < clip.samples.size(); ++i) clip.samples[i] = static_cast<float>(i % 977) / 977.0f - 0.5f;
  const std::string path = (dir / "out.wav").string();
  EXPECT_EQ(write_midi_export_file(path, clip), std::nullopt);
  const std::string f = velmora::test::read_file(path);
  ASSERT_EQ(f.size(), 768044u);
  EXPECT_EQ(f.substr(0, 4), "RIFF");
  // The RIFF size leaves out the first 8 bytes of the file: 768044 - 8 = 768036.
  EXPECT_EQ(le32_at(f, 4), 768036u);
  EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(le32_at(f, 16), 16u);
  EXPECT_EQ(le32_at(f, 20), 3u | 2u << 16);  // IEEE float, 2 channels
  EXPECT_EQ(le32_at(f, 24), 48000u);
  // Bytes per second: 48000 frames of 8 bytes each.
  EXPECT_EQ(le32_at(f, 28), 384000u);
  // Two 16-bit fields read at once: the low half holds the 8 bytes per frame, the high half the 32
  // bits per sample.
  EXPECT_EQ(le32_at(f, 32), 8u | 32u << 16);
  EXPECT_EQ(f.substr(36, 4), "data");
  EXPECT_EQ(le32_at(f, 40), 768000u);
  EXPECT_EQ(std::memcmp(f.data() + 44, clip.samples.data(), 768000), 0);
  // An existing file is truncated.
  clip.samples.resize(2);
  EXPECT_EQ(write_midi_export_file(path, clip), std::nullopt);
  // The 44 header bytes plus two floats of 4 bytes; a longer file would mean that old samples were
  // left at the end.
  EXPECT_EQ(velmora::test::read_file(path).size(), 52u);
}

TEST(MidiExport, AFailureKeepsTheOldFileAndSaysWhy) {
  velmora::test::TempDir dir("velmora-midi");
  RenderedMidi clip;
  clip.samples.assign(4, 0.0f);
  const std::string missing = "/nonexistent-velmora-dir/out.wav";
  EXPECT_EQ(write_midi_export_file(missing, clip), "No such file or directory (os error 2)");
  // On Linux this device can be opened but refuses writes for lack of space, so it tests an error
  // that comes after opening. Systems without it skip the check.
  if (velmora::test::file_exists("/dev/full")) {
    EXPECT_EQ(write_midi_export_file("/dev/full", clip), "No space left on device (os error 28)");
  }
  // A target that cannot take the file: the old one stays whole.
  const std::string path = (dir / "keep.wav").string();
  dir.write("keep.wav", "old export");
  // The directory loses its write permission, not the old file, so the refusal below comes from
  // changing the directory's entries.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::access(dir.path().c_str(), W_OK) != 0) {  // root writes anyway
    EXPECT_EQ(write_midi_export_file(path, clip), "Permission denied (os error 13)");
    EXPECT_EQ(velmora::test::read_file(path), "old export");
  }
  // Given back so that the temporary directory can be cleared when the test ends.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
}

// Runs the whole midi command against a test engine, with a small SoundFont and a one-note song
// written to disk for each test.
class MidiCommand : public ::testing::Test {
 protected:
  // Must stay the first member: dir, sf and mid are initialised from it in the order of
  // declaration.
  testing::TrackTestEnv env;
  fs::path dir = env.dir;
  std::string sf = write_bytes(dir / "sine.sf2", sine_sf2()).string();
  // One note of 0.5 s at 60 bpm (tempo event), then the tail.
  std::string mid =
      write_bytes(dir / "song.mid", smf(0, 480, {Events().tempo(0, 1'000'000).on(0, 0, 69).off(240, 0, 69).end()}))
          .string();

  MidiRequest request(const std::string& name) {
    MidiRequest r;
    r.play.name = name;
    r.play.file = mid;
    r.soundfont = sf;
    // Half a second of note and half a second of tail make a clip of one second, which the length
    // checks below rely on.
    r.tail = 0.5f;
    return r;
  }
  // Takes the request by value, so a test can go on using and changing its own copy after the run.
  std::string run(MidiRequest r) {
    return env.run(cmd_midi(MidiCommandContext{env.engine->midi, env.engine}, std::move(r)));
  }
};

TEST_F(MidiCommand, StartsTheClipAndSetsTheTempo) {
  // The reply gives the song with its full path but the SoundFont by file name alone.
  EXPECT_EQ(run(request("m")), "OK: started 'm' (source=" + mid + ", aux=sine.sf2)");
  auto t = env.track("m");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->samples);
  // One second in stereo: 48000 frames of two samples.
  EXPECT_EQ(t->samples->size(), 2u * 48000u);
  EXPECT_EQ(t->sample_rate, 48000u);
  EXPECT_EQ(t->channels, 2);
  // Taken from the song, whose tempo event of 1,000,000 microseconds per beat is 60 beats per
  // minute; a new engine has 120.
  EXPECT_FLOAT_EQ(env.engine->transport.tempo.get(), 60.0f);
  // The limiter is the track's own effect unless turned off.
  auto chain = t->track_effects->read();
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 1u);
  EXPECT_NE(dynamic_cast<const fx::SoftClipper*>((*chain)[0].get()), nullptr);

  MidiRequest plain = request("p");
  plain.limiter = false;
  plain.tempo = 0.0f;
  plain.play.pitch = 12.0f;
  ASSERT_EQ(run(plain).rfind("OK: started 'p'", 0), 0u);
  auto p = env.track("p");
  ASSERT_TRUE(p);
  auto pchain = p->track_effects->read();
  // Both forms of an absent effect are accepted, no chain at all or an empty one.
  EXPECT_TRUE(!pchain || pchain->empty());
  EXPECT_FLOAT_EQ(p->semitones->get(), 12.0f);
  EXPECT_FLOAT_EQ(env.engine->transport.tempo.get(), 1.0f) << "an override of 0 sets the tempo to 1";
}

TEST_F(MidiCommand, ArgumentAndResolutionFailures) {
  MidiRequest r = request("m");
  r.play.file = "";
  EXPECT_EQ(run(r), "Error: MIDI file is required");
  r = request("m");
  r.soundfont = "";
  EXPECT_EQ(run(r), "Error: soundfont (.sf2) is required for MIDI playback");
  // A name that matches no registered file is treated as a path, and opening that path gives the
  // system's error.
  r.soundfont = "NoSuch.SF2";
  EXPECT_EQ(run(r), "Error resolving soundfont 'NoSuch.SF2': No such file or directory (os error 2)");
  r = request("m");
  r.play.file = (dir / "none.mid").string();
  EXPECT_EQ(run(r).rfind("Error reading MIDI file '", 0), 0u);
  // Still the value of a new engine, so none of the failures above has touched it either.
  EXPECT_FLOAT_EQ(env.engine->transport.tempo.get(), 120.0f) << "a failed render leaves the tempo";
  EXPECT_FALSE(env.track("m"));
}

TEST_F(MidiCommand, SoundfontByRegisteredNameOrRegisteredOnTheWay) {
  // A bare name in capitals finds the registered file of that name.
  ASSERT_EQ(register_soundfont(env.engine->midi.soundfont_registry, sf).ok(), true);
  MidiRequest r = request("a");
  r.soundfont = "SINE.SF2";
  const std::string canonical = fs::canonical(sf).string();
  EXPECT_EQ(run(r), "OK: started 'a' (source=" + mid + ", aux=sine.sf2)");
  // A match in the registry yields the canonical path, not the name that was asked for.
  EXPECT_EQ(*resolve_midi_soundfont("SINE.SF2", env.engine->midi.soundfont_registry), canonical);
  // A path that exists is used as written and not registered.
  env.engine->midi.soundfont_registry.set({});
  // The registry has just been emptied, so the path is found on disk and comes back as written.
  EXPECT_EQ(*resolve_midi_soundfont(sf, env.engine->midi.soundfont_registry), sf);
  EXPECT_TRUE(env.engine->midi.soundfont_registry.get().paths.empty());
}

TEST_F(MidiCommand, WithoutNameRendersExportsAndSetsTempoFirst) {
  MidiRequest r = request("");
  r.export_path = (dir / "out.wav").string();
  // The name is checked late: the render, the export and the tempo change have all happened by the
  // time this error is returned.
  EXPECT_EQ(run(r), "Error: name is required for MIDI playback");
  auto wav = velmora::test::read_wav(*r.export_path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->frames(), 48000u);
  // Shows that the export holds sound and not one second of silence.
  EXPECT_GT(velmora::test::peak(wav->samples), 0.01);
  EXPECT_FLOAT_EQ(env.engine->transport.tempo.get(), 60.0f);
}

TEST_F(MidiCommand, NameInUseKeepsThePlayingTrack) {
  ASSERT_EQ(run(request("busy")).rfind("OK: ", 0), 0u);
  // Remembered to prove later that the track is the same instance and not a new one under the old
  // name.
  const std::uint64_t id = env.track("busy")->instance_id;
  MidiRequest again = request("busy");
  again.export_path = (dir / "again.wav").string();
  EXPECT_EQ(run(again), "Error: 'busy' already exists");
  EXPECT_EQ(env.track("busy")->instance_id, id);
  // The render and the export come before the name conflict is found, so the file exists although
  // nothing was started.
  EXPECT_TRUE(velmora::test::file_exists(*again.export_path));
}

TEST_F(MidiCommand, ExportIntoMissingDirectoryStillStartsAndSaysSo) {
  MidiRequest r = request("x");
  r.export_path = (dir / "no/such/dir/out.wav").string();
  // A failed export does not undo the start. The reply turns into a warning that carries both
  // results.
  EXPECT_EQ(run(r),
            "Warning: started 'x'; export to '" + *r.export_path + "' failed: No such file or directory (os error 2)");
  EXPECT_TRUE(env.track("x"));
}

// Adapts fx::reverb_new to the signature of the engine's hook: the concrete effect is passed on as
// a BusEffect, and an error goes through unchanged.
Result<std::unique_ptr<BusEffect>> test_reverb(std::uint32_t rate, float room, float damp, float mix, float predelay) {
  auto r = fx::reverb_new(rate, room, damp, mix, predelay);
  if (!r) return Err{r.error()};
  return std::unique_ptr<BusEffect>(std::move(r.value()));
}

// Stands in for a reverb that cannot be built; its text must reach the caller as it is.
Result<std::unique_ptr<BusEffect>> refused_reverb(std::uint32_t, float, float, float, float) {
  return Err{std::string("Error: no reverb here")};
}

TEST_F(MidiCommand, ReverbRequestAfterTheRender) {
  MidiRequest r = request("rv");
  // Room, damp and mix, in this order.
  r.reverb = GeneratedReverb{0.8f, 0.2f, 0.25f};
  r.export_path = (dir / "rv.wav").string();
  // A reverb that cannot be built refuses the start; the render and the
  // export are done all the same.
  env.engine->hooks.reverb = refused_reverb;
  EXPECT_EQ(run(r), "Error: no reverb here");
  EXPECT_TRUE(velmora::test::file_exists(*r.export_path));
  EXPECT_FALSE(env.track("rv"));
  // With one: the reverb first, then the soft clipper.
  env.engine->hooks.reverb = test_reverb;
  // The same name can be used again because the refused attempt left no track behind.
  EXPECT_EQ(run(r).rfind("OK: started 'rv'", 0), 0u);
  auto t = env.track("rv");
  ASSERT_TRUE(t);
  auto chain = t->track_effects->read();
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  // The order matters to the sound: with the clipper last, it also limits what the reverb adds.
  EXPECT_NE(dynamic_cast<const fx::ReverbEffect*>((*chain)[0].get()), nullptr);
  EXPECT_NE(dynamic_cast<const fx::SoftClipper*>((*chain)[1].get()), nullptr);
}

}  // namespace
}  // namespace velmora
