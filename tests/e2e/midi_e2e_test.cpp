// MIDI through the socket: the SoundFont registry actions, a rendered note
// heard on the monitor at its pitch and level, the tempo it sets, and the
// WAV export.
#include <cstring>
#include <functional>

#include "engine/midi/midi_fixtures.hpp"
#include "engine/midi/midi_render.hpp"
#include "play_e2e_support.hpp"

namespace velmora::test {
namespace {

using namespace velmora::midi_test;

class MidiE2E : public PlayE2E {
 protected:
  std::string sf() { return write_bytes(*dir / "sine.sf2", sine_sf2()).string(); }
  // Note 69 for `beats` beats at 60 bpm (a tempo event), 480 ticks per beat.
  std::string song(const std::string& name, std::uint32_t beats, int note = 69) {
    return write_bytes(*dir / name,
                       smf(0, 480, {Events().tempo(0, 1'000'000).on(0, 0, note, 127).off(480 * beats, 0, note).end()}))
        .string();
  }
  std::string midi(const std::string& fields) { return req("{\"action\":\"midi\"," + fields + "}"); }
};

std::uint32_t le32_at(const std::string& s, std::size_t at) {
  std::uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST_F(MidiE2E, RegistryActions) {
  const std::string font = sf();
  const std::string canonical = std::filesystem::canonical(font).string();
  EXPECT_EQ(req("{\"action\":\"soundfonts\"}"), "No soundfonts loaded");
  EXPECT_EQ(req("{\"action\":\"load_soundfont\",\"file\":" + q(font) + "}"),
            "OK: soundfont registered '" + canonical + "'");
  EXPECT_EQ(req("{\"action\":\"soundfont_load\",\"file\":" + q(font) + "}"),
            "OK: soundfont registered '" + canonical + "'");
  EXPECT_EQ(req("{\"action\":\"list_soundfonts\"}"), "Soundfonts: sine.sf2");
  EXPECT_EQ(req("{\"action\":\"load_soundfont\"}"), "Error: soundfont path required");
  EXPECT_EQ(req("{\"action\":\"unload_soundfont\"}"), "Error: soundfont path or name required");
  EXPECT_EQ(req("{\"action\":\"unload_soundfont\",\"file\":\"SINE.sf2\"}"), "OK: unloaded soundfont 'SINE.sf2'");
  EXPECT_EQ(req("{\"action\":\"soundfonts\"}"), "No soundfonts loaded");
}

TEST_F(MidiE2E, NoteIsHeardAtItsPitchAndLevelAndSetsTheTempo) {
  const std::string font = sf(), mid = song("a.mid", 2);
  const std::string wav = (*dir / "a.wav").string();
  std::string reply;
  auto x = record(
      [&] {
        reply = midi("\"name\":\"m\",\"file\":" + q(mid) + ",\"soundfont\":" + q(font) +
                     ",\"midi_render_export\":" + q(wav));
      },
      3500ms, 0.005);
  EXPECT_EQ(reply, "OK: started 'm' (source=" + mid + ", aux=sine.sf2)");
  ASSERT_GT(x.size(), 72000u);
  const auto heard = slice(x, 0.3, 1.4);
  EXPECT_NEAR(dominant_frequency(heard, 48000, 100, 2000), 440.0, 2.0);
  // The level is the clip's own: volume 1, the global volume 1 and a soft
  // clipper that leaves samples below 0.95 alone.
  auto clip = read_wav(wav);
  ASSERT_TRUE(clip);
  const auto rendered = clip->channel(0);
  const double want = peak(std::vector<float>(rendered.begin() + 14400, rendered.begin() + 81600));
  EXPECT_GT(want, 0.02);
  EXPECT_NEAR(peak(heard), want, want * 0.05);
  // The note lasts two seconds, then the release and the reverb tail fade.
  if (x.size() > 3 * 48000u) {
    EXPECT_LT(peak(slice(x, 2.6, 3.0)), want * 0.1);
  }
  EXPECT_EQ(req("{\"action\":\"transport_status\"}"), "transport: stopped @ 0.000s (bpm 60.00)");
}

TEST_F(MidiE2E, TwoSecondExportEqualsTheRender) {
  const std::string font = sf(), mid = song("b.mid", 1);
  const std::string wav = (*dir / "b.wav").string();
  EXPECT_EQ(midi("\"name\":\"b\",\"file\":" + q(mid) + ",\"soundfont\":" + q(font) +
                 ",\"midi_render_export\":" + q(wav) + ",\"volume\":0.1"),
            "OK: started 'b' (source=" + mid + ", aux=sine.sf2)");
  const std::string f = read_file(wav);
  ASSERT_EQ(f.size(), 768044u);
  EXPECT_EQ(le32_at(f, 4), 768036u);
  EXPECT_EQ(le32_at(f, 40), 768000u);
  // The same job rendered here gives the same samples, before volume and effects.
  MidiRenderJob job;
  job.midi_path = mid;
  job.soundfont_path = font;
  auto r = render_midi_file(job);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->samples.size() * 4, 768000u);
  EXPECT_EQ(std::memcmp(f.data() + 44, r->samples.data(), 768000), 0);
}

TEST_F(MidiE2E, ExportFailureIsRepliedAndTheTrackStarts) {
  const std::string font = sf(), mid = song("c.mid", 1);
  const std::string bad = (*dir / "missing/dir/c.wav").string();
  EXPECT_EQ(
      midi("\"name\":\"c\",\"file\":" + q(mid) + ",\"soundfont\":" + q(font) + ",\"midi_render_export\":" + q(bad)),
      "Warning: started 'c'; export to '" + bad + "' failed: No such file or directory (os error 2)");
  EXPECT_NE(req("{\"action\":\"stop\",\"name\":\"c\"}"), "Error: 'c' not found");  // it was playing
}

TEST_F(MidiE2E, WithoutNameTheRenderAndExportStillHappen) {
  const std::string font = sf(), mid = song("d.mid", 1);
  const std::string wav = (*dir / "d.wav").string();
  EXPECT_EQ(midi("\"file\":" + q(mid) + ",\"soundfont\":" + q(font) + ",\"midi_render_export\":" + q(wav) +
                 ",\"midi_tempo\":90"),
            "Error: name is required for MIDI playback");
  // One beat at 90 bpm and the 1 s tail: 32000 + 48000 frames (the gap
  // rounds up, so one frame more is possible).
  EXPECT_NEAR(static_cast<double>(read_file(wav).size()), 44.0 + 8.0 * 80000, 8.0);
  EXPECT_EQ(req("{\"action\":\"transport_status\"}"), "transport: stopped @ 0.000s (bpm 90.00)");
}

TEST_F(MidiE2E, NameInUseKeepsThePlayingTrack) {
  const std::string font = sf(), first = song("e.mid", 4), second = song("f.mid", 1, 81);
  std::string r1, r2;
  auto x = record(
      [&] {
        r1 = midi("\"name\":\"e\",\"file\":" + q(first) + ",\"soundfont\":" + q(font));
        std::this_thread::sleep_for(500ms);
        r2 = midi("\"name\":\"e\",\"file\":" + q(second) + ",\"soundfont\":" + q(font));
      },
      4000ms, 0.005);  // slack for a monitor that lags under load
  EXPECT_EQ(r1.rfind("OK: started 'e'", 0), 0u);
  EXPECT_EQ(r2, "Error: 'e' already exists");
  ASSERT_GT(x.size(), 48000u * 2);
  // After the refused request the first note (440 Hz) still sounds, and the
  // second (880 Hz) never does.
  const auto later = slice(x, 1.0, 2.5);
  EXPECT_NEAR(dominant_frequency(later, 48000, 100, 2000), 440.0, 2.0);
  EXPECT_LT(goertzel_power(later, 48000, 880.0), goertzel_power(later, 48000, 440.0) / 100);
}

}  // namespace
}  // namespace velmora::test
