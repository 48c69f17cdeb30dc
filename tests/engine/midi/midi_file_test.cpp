// The MIDI file parser: container and header faults, running status,
// variable-length quantities, meta and system exclusive lengths, RMID pad
// bytes and faults inside tracks.
#include "engine/midi/midi_file.hpp"

#include <gtest/gtest.h>

#include "engine/midi/midi_fixtures.hpp"

namespace velmora {
namespace {

using namespace midi_test;

Result<ParsedMidi> parse(const Bytes& b) { return parse_midi(b); }

// Gives the six-byte MThd body with the three words free, so a case can name a format or division
// that the parser rejects without supplying any tracks.
Bytes header_body(std::uint16_t format, std::uint16_t tracks, std::uint16_t division) {
  Bytes h;
  be16(h, format);
  be16(h, tracks);
  be16(h, division);
  return h;
}

// The form type sits inside the RIFF body, ahead of the chunks, so the outer length counts its
// four bytes too.
Bytes riff(const std::string& form, const Bytes& chunks) {
  Bytes body;
  put_text(body, form);
  put(body, chunks);
  return riff_chunk("RIFF", body);
}

TEST(MidiFile, ContainerAndHeaderFaults) {
  const Bytes good = smf(0, 480, {Events().on(0, 0, 60).end()});
  // The declared length, 3, matches the body, so the chunk itself is whole; it fails because an
  // MThd body needs six bytes.
  Bytes cut_header = chunk_be("MThd", Bytes{0, 0, 0});
  // Six bytes hold the tag and only half of the four-byte length.
  Bytes short_riff = {'R', 'I', 'F', 'F', 4, 0};
  // The two declared bytes are present, but a form type takes four.
  Bytes riff_no_form = {'R', 'I', 'F', 'F', 2, 0, 0, 0, 'R', 'M'};
  // A valid track placed before a valid file. The case wraps it in an RMID data chunk, so the file
  // opens with RIFF and the parser gets as far as checking chunk order.
  Bytes track_first = chunk_be("MTrk", Events().end().b);
  put(track_first, good);
  Bytes junk_only = chunk_be("JUNK", Bytes{1, 2});
  // After the skipped JUNK chunk come three bytes, too few for an eight-byte chunk header. The
  // expected error therefore differs from that of junk_only, which ends cleanly between chunks.
  Bytes junk_cut = chunk_be("JUNK", Bytes{1, 2});
  put(junk_cut, Bytes{'M', 'T', 'h'});
  struct Case {
    const char* what;
    Bytes bytes;
    const char* error;
  };
  // Error texts are compared whole, so rewording one in the parser means changing it here. In the
  // timecode row the high byte is a negated frame rate: 0x100 - 23 is 0xE9, making the division
  // 0xE904, and 23 is not one of the standard rates 24, 25, 29 and 30.
  const std::vector<Case> cases = {
      {"empty", {}, "invalid midi: not a midi file"},
      {"three bytes", {'M', 'T', 'h'}, "invalid midi: not a midi file"},
      {"other magic", {'O', 'g', 'g', 'S', 0, 0, 0, 0}, "invalid midi: not a midi file"},
      {"short riff", short_riff, "invalid midi: no main riff chunk"},
      {"riff without form type", riff_no_form, "invalid midi: failed to read riff formtype"},
      {"wave riff", riff("WAVE", riff_chunk("data", good)), "invalid midi: not an rmid riff file"},
      {"rmid without data", riff("RMID", riff_chunk("INFO", Bytes{1})), "invalid midi: no rmid data chunk"},
      {"rmid with empty data", riff("RMID", riff_chunk("data", {})), "invalid midi: no rmid data chunk"},
      {"header body cut", cut_header, "invalid midi: invalid midi header"},
      {"MThd tag alone", {'M', 'T', 'h', 'd', 0, 0}, "invalid midi: invalid midi header"},
      {"format 3", chunk_be("MThd", header_body(3, 0, 480)), "invalid midi: invalid midi header"},
      {"timecode 23 fps", chunk_be("MThd", header_body(0, 0, (0x100 - 23) << 8 | 4)),
       "invalid midi: invalid midi header"},
      {"track before header", riff("RMID", riff_chunk("data", track_first)),
       "invalid midi: expected header, found track"},
      {"no header chunk", riff("RMID", riff_chunk("data", junk_only)), "invalid midi: no midi header chunk"},
      {"chunk header cut before the header", riff("RMID", riff_chunk("data", junk_cut)),
       "invalid midi: invalid midi header"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // The same bytes are embedded in several failing cases, so this shows that those errors come
  // from what surrounds them.
  ASSERT_TRUE(parse(good).ok());
}

TEST(MidiFile, EventsTicksAndRunningStatus) {
  // Deltas add up to these ticks: notes at 0 and 10, note off at 139, aftertouch at 144,
  // controller at 149, and the last pitch bend and the tempo at 150.
  Events t;
  t.ev(0, {0x90, 60, 100});            // note on
  // ev() writes bytes as given, so leaving out the status byte is all it takes; the parser must
  // reuse 0x90.
  t.ev(10, {62, 90});                  // running status
  t.ev(129, {0x80, 60, 33});           // note off after a two-byte delta
  t.ev(5, {0xA0, 60, 10});             // aftertouch: skipped, time advances
  t.ev(5, {0xB0, 7, 64});              // controller
  t.ev(0, {0xC3, 12});                 // program change, one data byte
  t.ev(0, {0xD3, 5});                  // channel pressure: skipped
  // The low seven bits come first: 0x00 and 0x40 give 64 * 128 = 8192.
  t.ev(0, {0xE1, 0x00, 0x40});         // pitch bend centre
  t.ev(0, {0xF0, 3, 1, 2, 0xF7});      // sysex with its length
  t.ev(0, {0xF7, 1, 0x42});            // escape
  t.ev(0, {0xFF, 0x03, 2, 'h', 'i'});  // meta text
  // The status in force is still 0xE1, so the two bytes are a bend of 127 * 128 + 127 = 16383.
  t.ev(1, {0x7F, 0x7F});               // running status survives meta and sysex events
  t.tempo(0, 600000);
  t.end();
  t.ev(0, {0x90, 1, 1});  // after the end of the track: ignored
  auto r = parse(smf(1, 96, {t, Events().on(3, 15, 1).end()}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->format, 1);
  EXPECT_EQ(r->tracks, 2u);
  EXPECT_FALSE(r->division.timecode);
  EXPECT_EQ(r->division.ticks_per_quarter, 96);
  const auto& e = r->events;
  // Eight events come from the first track and one from the second. Aftertouch, channel pressure,
  // sysex, escape, text and end of track leave no entry.
  ASSERT_EQ(e.size(), 9u);
  EXPECT_EQ(e[0].kind, MidiEventKind::NoteOn);
  EXPECT_EQ(e[1].data[0], 62);
  EXPECT_EQ(e[1].tick, 10u);
  EXPECT_EQ(e[2].kind, MidiEventKind::NoteOff);
  EXPECT_EQ(e[2].data[1], 0) << "the release velocity is dropped";
  EXPECT_EQ(e[2].tick, 10u + 129u);
  EXPECT_EQ(e[3].kind, MidiEventKind::Controller);
  // 10 + 129 + 5 + 5: the delta of the skipped aftertouch is still counted.
  EXPECT_EQ(e[3].tick, 149u);
  EXPECT_EQ(e[4].kind, MidiEventKind::ProgramChange);
  EXPECT_EQ(e[4].channel, 3);
  EXPECT_EQ(e[4].data[0], 12);
  EXPECT_EQ(e[5].kind, MidiEventKind::PitchBend);
  EXPECT_EQ(e[5].bend(), 8192);
  EXPECT_EQ(e[6].kind, MidiEventKind::PitchBend) << "running status after meta";
  EXPECT_EQ(e[6].bend(), 16383);
  EXPECT_EQ(e[7].kind, MidiEventKind::Tempo);
  EXPECT_EQ(e[7].tempo, 600000u);
  EXPECT_EQ(e[8].channel, 15);
  // Events are listed track by track and not merged by time, so tick 3 follows tick 150 here.
  EXPECT_EQ(e[8].tick, 3u) << "each track counts from 0";
}

TEST(MidiFile, DeltaTimesAndTimecode) {
  Events t;
  // Encoded as FF FF FF 7F. The track has no end event either: running out of bytes between two
  // events is accepted as its end.
  t.on(0x0FFFFFFF, 0, 60);  // largest four-byte quantity
  t.on(0x0FFFFFFF, 0, 61);
  // 0x100 - 29 is 0xE3, so the division word is 0xE308: the high bit marks timecode and the low
  // byte holds the ticks per frame.
  const std::uint16_t div = static_cast<std::uint16_t>((0x100 - 29) << 8 | 8);
  auto r = parse(smf(0, div, {t}));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->events[1].tick, 2ull * 0x0FFFFFFF);
  EXPECT_TRUE(r->division.timecode);
  EXPECT_EQ(r->division.frames_per_second, 29);
  EXPECT_EQ(r->division.ticks_per_frame, 8);
  // A file declaring more tracks than it holds keeps those it has; chunks of
  // other kinds between tracks are skipped.
  Bytes b = smf(0, 480, {Events().on(0, 0, 60).end()});
  // The eight-byte chunk header and the format word come first, so bytes 10 and 11 are the track
  // count and 11 is its low byte.
  b[11] = 3;
  // Three body bytes and no pad: chunks of a plain MIDI file follow each other directly, and
  // skipping a pad here would misread the next MTrk tag.
  put(b, chunk_be("XFIH", Bytes{9, 9, 9}));
  put(b, chunk_be("MTrk", Events().on(0, 1, 60).end().b));
  auto partial = parse(b);
  ASSERT_TRUE(partial.ok()) << partial.error();
  // Counts the tracks read, not the three declared.
  EXPECT_EQ(partial->tracks, 2u);
  EXPECT_EQ(partial->events.size(), 2u);
}

TEST(MidiFile, FaultsInsideTracks) {
  struct Case {
    const char* what;
    Bytes track;
    const char* error;
  };
  // Each row is a raw track body starting with a delta time. In the delta row the first note is
  // complete, then 0x83 promises another delta byte that is not there. The sysex row declares 0x7F
  // = 127 bytes and holds one.
  const std::vector<Case> cases = {
      {"running status at the start", {0, 60, 100}, "malformed midi: running status with no earlier status byte"},
      {"five-byte quantity",
       {0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 1, 1},
       "malformed midi: variable-length quantity longer than 4 bytes"},
      {"event cut short", {0, 0x90, 60}, "malformed midi: track data ends inside an event"},
      {"delta without event", {0, 0x90, 60, 1, 0x83}, "malformed midi: track data ends inside an event"},
      {"data byte with high bit", {0, 0x90, 0x80, 1}, "malformed midi: data byte 0x80 has its high bit set"},
      {"meta longer than the track",
       {0, 0xFF, 0x01, 10, 'a'},
       "malformed midi: meta event runs past the end of its track"},
      {"sysex longer than the track",
       {0, 0xF0, 0x7F, 1},
       "malformed midi: system exclusive event runs past the end of its track"},
      {"short set-tempo", {0, 0xFF, 0x51, 2, 1, 2}, "invalid midi: set-tempo event of 2 bytes"},
      {"system common message", {0, 0xF2, 1, 1}, "invalid midi: system message 0xF2 inside a track"},
  };
  for (const auto& c : cases) {
    Events t;
    // Setting the bytes directly lets smf() still write a correct MTrk length, so the fault lies
    // in the events and not in the container.
    t.b = c.track;
    auto r = parse(smf(0, 480, {t}));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
}

TEST(MidiFile, RmidPadBytesAndClampedLengths) {
  const Bytes inner = smf(0, 480, {Events().on(0, 0, 60).end()});
  // An odd chunk is followed by its pad byte; without the pad, the next
  // chunk would be misread.
  auto r = parse(riff("RMID", [&] {
    // Three body bytes plus the pad put the data chunk at offset 8 + 3 + 1 = 12.
    Bytes c = riff_chunk("LIST", Bytes{'I', 'N', 'F'});
    put(c, riff_chunk("data", inner));
    return c;
  }()));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->events.size(), 1u);
  // Chunk lengths beyond the end of the bytes are clamped to what is there.
  Bytes b = smf(0, 480, {Events().on(0, 0, 60).on(0, 0, 61)});
  // The header chunk takes 14 bytes and the MTrk tag 4, so byte 18 is the top byte of the length,
  // which grows from 8 to 0x7F000008. Clamping leaves the two whole events, so the track still
  // ends between events.
  b[18] = 0x7F;  // MTrk length now far past the end
  auto clamped = parse(b);
  ASSERT_TRUE(clamped.ok()) << clamped.error();
  EXPECT_EQ(clamped->events.size(), 2u);
}

}  // namespace
}  // namespace velmora
